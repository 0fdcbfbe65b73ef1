// The daemon's grant against the account-service stand-in, which verifies every
// device proof: the body, the header order with the bearer last, a new stamp per
// call, the reply's checks; and the daemon's workspace record.

#include "cloud/native_daemon_grant.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native_fixture.hpp"
#include "release_log.hpp"

namespace vorn::desktop::cloud::test {
namespace {

using vorn::test::ScriptedReply;
using Kind = NativeCallError::Kind;

// The operation id that call() sends and reply_of() echoes by default, so a reply matches the
// request unless a case passes kOtherId instead.
const std::string kOpId = "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f";
const std::string kOtherId = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
const std::string kGrantId = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";

// Starts from the shared grant with the daemon's audience and swaps in an access text of its own.
// The tests look for exactly that text, both in an accepted grant and among the wiped texts of a
// refused one.
Members daemon_grant(const device::DeviceKeys& keys) {
  return with(grant_members(keys, kGrantId, "vorn-daemon"), "access", q("daemon-access-token"));
}

// Wraps the grant in the endpoint's two-member reply. Passing another op_id yields a body that is
// well formed and wrong only in the operation it names.
std::string reply_of(const Members& grant, const std::string& op_id = kOpId) {
  return object({{"op_id", q(op_id)}, {"grant", object(grant)}});
}

class DaemonGrant : public NativeService {
 protected:
  Result<NativeDaemonGrantReply, NativeCallError> call(std::string_view token) {
    const CloudClient c = client();
    const SecretText op_id(kOpId);
    const SecretText bearer(token);
    return run(request_daemon_grant(c, keys, op_id, bearer, kDeviceId, kInstallId));
  }
};

TEST_F(DaemonGrant, sends_the_bearer_after_the_proof_and_a_new_stamp_per_call) {
  server.script("POST", "/v1/auth/native/daemon-grant", {ScriptedReply::Kind::Answer, 200, {}, reply_of(daemon_grant(keys))});
  // Set once for both passes, while the stamps lie 0 and 1 seconds past it. Both proofs must still
  // leave proof_fault empty below.
  server.set_proof_time(1'700'000'000);
  for (const std::int64_t time : {1'700'000'000, 1'700'000'001}) {
    // Only the clock is fixed. Passing no random bytes leaves the real generator in use, which the
    // differing request ids checked at the end depend on. The holder lives for one pass and clears
    // the seams when it goes.
    const FixedStamp fixed(time, std::nullopt);
    const auto granted = call("session-access");
    ASSERT_TRUE(granted) << static_cast<int>(granted.error().kind);
    EXPECT_EQ(granted->op_id.view(), kOpId);
    EXPECT_EQ(granted->grant.audience, NativeAudience::Daemon);
    EXPECT_EQ(granted->grant.access.view(), "daemon-access-token");
  }
  const auto requests = server.requests();
  // Fatal on a mismatch, because requests[0] and requests[1] are indexed further down.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& sent : requests) {
    EXPECT_EQ(sent.proof_fault, "");
    EXPECT_EQ(sent.body, R"({"protocol":"vorn-native-auth/v2","op_id":")" + kOpId + "\"}");
    // The length worked out by hand: 43 bytes up to and including the quote that opens the id, 36
    // for the UUID, and 2 for the closing quote and brace, 81 in all.
    EXPECT_EQ(sent.body.size(), 81u);
    std::vector<std::string> names;
    for (const auto& [name, value] : sent.headers) names.push_back(name);
    // Comparing whole vectors pins the order, the letter case and the count, so a repeated or an
    // additional header fails here as well.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "accept", "user-agent", "x-vorn-device-proof", "content-type",
                                               "idempotency-key", "authorization", "Content-Length"}));
    // The expected value is a list of one, so a second line of the same header would fail even if
    // it carried the same value.
    EXPECT_EQ(header_values(sent, "idempotency-key"), std::vector<std::string>{kOpId});
    EXPECT_EQ(header_values(sent, "authorization"), std::vector<std::string>{"Bearer session-access"});
  }
  const std::string first = header_values(requests[0], "x-vorn-device-proof")[0];
  const std::string second = header_values(requests[1], "x-vorn-device-proof")[0];
  // The proof reads version, time, request id and signature, joined by dots. "v1." takes 3
  // characters, the time 10 and its dot 1, so the request id starts at offset 14 and runs for 36.
  EXPECT_TRUE(first.starts_with("v1.1700000000."));
  EXPECT_TRUE(second.starts_with("v1.1700000001."));
  EXPECT_NE(first.substr(14, 36), second.substr(14, 36));        // the request id
  // The time and the request id are both part of the signed text, so a new stamp must also give a
  // new signature. The last dot marks its start, as the base64url alphabet has no dot.
  EXPECT_NE(first.substr(first.rfind('.')), second.substr(second.rfind('.')));  // the signature
}

TEST_F(DaemonGrant, a_bearer_with_a_line_feed_is_never_sent) {
  EXPECT_EQ(call("session\naccess").error(), NativeCallError::of(Kind::Build));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DaemonGrant, hands_back_only_this_devices_daemon_grant_for_this_operation) {
  struct Case {
    std::string what;
    unsigned status;
    std::string body;
  };
  // A well-formed public key from another salt; the fixture's keys use salt 5. The case fails
  // because the key differs, not because it cannot be read.
  const std::string other_key = device::base64_padded(keys_of(9).sign_public());
  // Each case departs from the accepted reply in one point only, so its refusal can be put down to
  // that point. The 201 body is fully valid, and the other device id differs only in its last
  // character.
  const std::vector<Case> cases = {
      {"201", 201, reply_of(daemon_grant(keys))},
      {"an extra key", 200, object({{"op_id", q(kOpId)}, {"grant", object(daemon_grant(keys))}, {"x", "1"}})},
      {"the shell's grant", 200, reply_of(with(daemon_grant(keys), "audience", q("vorn-shell")))},
      {"another operation", 200, reply_of(daemon_grant(keys), kOtherId)},
      {"another installation", 200, reply_of(with(daemon_grant(keys), "install_id", q(kOtherId)))},
      {"another device", 200, reply_of(with(daemon_grant(keys), "device_id", q("ABCDEFGHIJKLMNOPQRSTUVWXY2")))},
      {"another key", 200, reply_of(with(daemon_grant(keys), "sign_pub", q(other_key)))},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    server.script("POST", "/v1/auth/native/daemon-grant", {ScriptedReply::Kind::Answer, test.status, {}, test.body});
    // Created before the call, because the refused grant's texts are released while the call is
    // still running.
    const ReleasedTexts released;
    const auto refused = call("session-access");
    ASSERT_FALSE(refused);
    // The error keeps the reply's status even when that is 200: Unexpected covers a good status
    // whose content fails a check.
    EXPECT_EQ(refused.error(), NativeCallError::of(Kind::Unexpected, static_cast<std::uint16_t>(test.status)));
    // A grant read whole and refused by a check goes wiped.
    if (test.status == 200 && test.what != "an extra key") {
      // Reached by the five cases in which a single field of the reply names the wrong audience,
      // operation, installation, device or key.
      EXPECT_TRUE(ReleasedTexts::wiped("daemon-access-token"));
    }
  }
}

TEST(PeerWorkspaceRecord, reads_an_id_null_or_fails) {
  // Three outcomes in two optionals: an id means a workspace was read, an error means the read
  // failed, and neither means the text was null.
  struct Case {
    std::string text;
    std::optional<std::string> id;  // none: null reads as no workspace, or fails (error)
    std::optional<std::string> error;
  };
  const std::string id = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
  // Only the id matters: a name holding a nested object is passed over, yet an upper-case UUID is
  // refused. A repeated id fails even when both values are equal.
  const std::vector<Case> cases = {
      {R"({"id":")" + id + R"(","name":{"x":[1]}})", id, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"({"id":"9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D"})", std::nullopt, "invalid native wire value"},
      {R"({"id":")" + id + R"(","id":")" + id + "\"}", std::nullopt, "duplicate field `id`"},
      {R"({"name":"x"})", std::nullopt, "missing field `id`"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    json::PullReader reader(test.text);
    const auto read = PeerWorkspace::deserialize(reader);
    ASSERT_EQ(read.has_value(), !test.error.has_value());
    if (!read) {
      EXPECT_EQ(read.error().message, *test.error);
      // A failed read holds no optional to look into, so the checks below are skipped.
      continue;
    }
    // The outer result says that the read succeeded, the inner optional whether there is a
    // workspace. Null gives a successful read of nothing.
    ASSERT_EQ(read->has_value(), test.id.has_value());
    if (*read) {
      EXPECT_EQ((*read)->id.view(), *test.id);
    }
  }
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
