// The command error object from account-service errors, as the page receives it;
// and a bodiless request as the account-service stand-in read it, its refusal
// read into the error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_command_fixture.hpp"
#include "cloud/cloud_client.hpp"
#include "json/reader.hpp"
#include "lib/commands_answer.hpp"

namespace {

using namespace vorn::desktop;
using cloud::CloudError;

// Each case is turned into text twice, once directly through command_error_from_cloud and once as
// a failed command answer, and both must equal the same literal. A change in member order, or in
// how an absent value is written, breaks the comparison.
TEST(CommandError, every_member_comes_unchanged_from_the_cloud_error_in_name_order) {
  const std::string base = "https://account.vorn.example";
  // The keys are parsed out of order at both depths, so the third case only passes if nested
  // members come out sorted too: z, a with y, b inside becomes a with b, y inside, then z.
  const auto details = vorn::json::parse_json_value(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(details);
  struct Case {
    CloudError error;
    std::string text;
  };
  // Absent details are expected as an explicit null and not left out, and a network failure keeps
  // its status 0, since no HTTP answer exists to take one from.
  const std::vector<Case> cases = {
      {{"unauthorized", "signed out", 401, std::nullopt},
       R"({"code":"unauthorized","details":null,"message":"signed out","status":401})"},
      {{"network", base + ": no answer within 15 s", 0, std::nullopt},
       R"({"code":"network","details":null,"message":")" + base + R"(: no answer within 15 s","status":0})"},
      {{"team.refused", "no", 403, *details},
       R"({"code":"team.refused","details":{"a":{"b":3,"y":2},"z":1},"message":"no","status":403})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vorn::json::to_compact_text(command_error_to_json(command_error_from_cloud(c.error))), c.text);
    const EncodedAnswer answered = encode_answer(CommandResult(fail_cloud(c.error)));
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.json, c.text);
  }
}

class CloudSendJson : public AccountCommandFixture {};

TEST_F(CloudSendJson, sends_no_body_and_reads_a_refusal_into_the_error) {
  home.server.script("GET", "/v1/me", {vorn::test::ScriptedReply::Kind::Answer, 404, {},
                                       R"({"error":"x.y","message":"m"})"});
  auto& service = *home.manager().parts().cloud_client;
  const auto reply = run(cloud::cloud_send_json(service, cloud::CloudMethod::Get, "/v1/me", vorn::SecretText("tok")));
  ASSERT_TRUE(reply) << reply.error().text();
  // A 404 still counts as a completed exchange, so the reply above holds a value. Only this step
  // judges the status and reads "error" and "message" out of the body into the CloudError.
  const auto judged = cloud::cloud_send(*reply, "/v1/me");
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error(), (CloudError{"x.y", "m", 404, std::nullopt}));

  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /v1/me");
  std::vector<std::string> lines;
  for (const auto& [name, value] : requests[0].headers) lines.push_back(name + ": " + value);
  // The whole header list is compared in order, so a content header added to a bodiless request
  // would fail here. Host is the base address with its scheme cut off.
  EXPECT_EQ(lines, (std::vector<std::string>{"Host: " + service.base().substr(std::string("https://").size()),
                                             "accept: application/json", "user-agent: " + service.user_agent(),
                                             "authorization: Bearer tok"}));
  EXPECT_EQ(requests[0].body, "");
}

}  // namespace
