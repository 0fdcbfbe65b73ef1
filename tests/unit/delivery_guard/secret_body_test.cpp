// A hand-over body of the fixture identity, written as JSON in a secret buffer and
// sent by daemon_call to the daemon test program run as the Supervisor's tracked
// child: the bytes the daemon recorded, the one Content-Type and the
// Content-Length, and the body and the prepared request wiped at their release,
// also when the call ends before sending.

#include <string>
#include <string_view>
#include <utility>

#include "api/api_client.hpp"
#include "delivery_guard/handover.hpp"
#include "guard_fixture.hpp"
#include "secret_releases.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;

constexpr std::string_view kPath = "/v1/licence/session";

class SecretBody : public GuardFixture {
 protected:
  SecretBody() {
    start_with({}, R"({"method":"POST","path":")" + std::string(kPath) + R"(","status":204})");
    const cloud::NativeTargetDevice device = device_record();
    body_text =
        std::string(delivery_guard::handover_body("r", &identity().keys, &device, std::nullopt, nullptr).view());
  }

  // The request as daemon_call takes it, the body's storage noted.
  api::ApiRequest request(std::string path) {
    vorn::SecretBytes body(body_text);
    body_storage = body.data();
    return {"POST", std::move(path), {}, {}, api::RequestBody(std::move(body))};
  }

  vorn::Result<daemon::DaemonResponse, std::string> call(const daemon::DaemonConnection& connection,
                                                         api::ApiRequest request) {
    return run(api::daemon_call(*client, *supervisor, connection, std::move(request)));
  }

  // The whole request as it goes to the daemon over `connection`.
  [[nodiscard]] std::string request_bytes(const daemon::DaemonConnection& connection) const {
    const std::string host = connection.base_url.substr(std::string_view("http://").size());
    return "POST " + std::string(kPath) + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
           std::string(connection.token.view()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body_text.size()) + "\r\nConnection: close\r\n\r\n" + body_text;
  }

  std::string body_text;  // the test's own copy, to compare with
  vorn::test::ReleaseLog releases;
  vorn::test::ReleasedTexts wiped;
  const unsigned char* body_storage = nullptr;
};

TEST_F(SecretBody, reaches_the_daemon_byte_for_byte_with_one_content_type_and_its_length_then_is_wiped) {
  const auto taken = connection();
  const std::string sent = request_bytes(taken);
  const auto reply = call(taken, request(std::string(kPath)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 204U);

  const auto calls = recorded_calls(record_file, kPath);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].body, body_text);
  EXPECT_EQ(calls[0].headers.count("Content-Type"), 1U);
  EXPECT_EQ(calls[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(calls[0].headers.count("Content-Length"), 1U);
  EXPECT_EQ(calls[0].headers.find("Content-Length")->second, std::to_string(body_text.size()));

  EXPECT_TRUE(vorn::test::ReleaseLog::wiped(body_storage)) << "the body's own buffer";
  EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(sent)) << "the prepared request's bytes";
}

TEST_F(SecretBody, a_call_that_ends_before_sending_still_wipes_the_body_and_the_prepared_bytes) {
  const auto taken = connection();
  struct Case {
    const char* name;
    std::string path;
    bool other_connection;  // the supervisor's connection differs from the caller's
    bool prepared;          // the request's bytes were built
  };
  const Case cases[] = {
      {"a path the client refuses", "/v2/licence/session", false, false},
      {"a connection that is no longer the supervisor's", std::string(kPath), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon::DaemonConnection caller = taken;
    if (c.other_connection) caller.token = vorn::SecretBytes(std::string_view("another-token"));
    const std::string built = request_bytes(caller);
    const auto reply = call(caller, request(c.path));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(vorn::test::ReleaseLog::wiped(body_storage));
    EXPECT_EQ(vorn::test::ReleasedTexts::wiped(built), c.prepared);
  }
  EXPECT_TRUE(recorded_calls(record_file, kPath).empty());
}

}  // namespace
