// The native grant refresh against the account-service stand-in, which verifies
// every device proof, and the kept records of a refresh or a sign-out in progress.

#include "cloud/native_refresh.hpp"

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
using native_transport::NativeErrorCode;

// Three different ids, so an id in the wrong field or from the wrong reply cannot pass for the
// right one.
const std::string kGrantId = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
const std::string kRotationId = "7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
const std::string kOtherId = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";

// Filled by position: grant, audience, installation, device, refresh token, rotation. Apart from
// the audience the members are built as SecretText, so swapping two of them would still compile;
// the comparison with request_members is what catches it.
NativeRefreshRequest refresh_request() {
  return {SecretText(kGrantId),  NativeAudience::Shell, SecretText(kInstallId), SecretText(kDeviceId),
          SecretText(kSecret43), SecretText(kRotationId)};
}

// Refresh and logout bodies differ in the name of their last key, which the parameter supplies.
// Its value stays kRotationId in both. Member order matters, because the result is compared byte
// for byte with serialized requests.
Members request_members(const std::string& last = "rotation_id") {
  return {{"grant_id", q(kGrantId)},   {"audience", q("vorn-shell")}, {"install_id", q(std::string(kInstallId))},
          {"device_id", q(std::string(kDeviceId))}, {"refresh", q(kSecret43)}, {last, q(kRotationId)}};
}

// A new grant for the same grant id, with tokens of its own.
Members new_grant(const device::DeviceKeys& keys) {
  // The refresh text has 43 characters, the length the grant reader accepts. Both tokens are
  // distinctive, so the wipe checks can look for them among released texts.
  return with(with(grant_members(keys, kGrantId), "access", q("new-access-token")), "refresh",
              q("bmV3LXJlZnJlc2gtdG9rZW4tb2YtMzItYnl0ZXMhISE"));
}

// Passing another rotation gives a well-formed reply that answers a different request.
std::string reply_of(const Members& grant, const std::string& rotation = kRotationId) {
  return object({{"rotation_id", q(rotation)}, {"grant", object(grant)}});
}

TEST_F(NativeService, refresh_sends_its_kept_body_and_hands_back_its_own_grant) {
  server.script("POST", "/v1/auth/native/refresh", {ScriptedReply::Kind::Answer, 200, {}, reply_of(new_grant(keys))});
  const CloudClient c = client();
  // The body is serialized once, at the start, and kept beside the request. A retry must send
  // these same bytes.
  const NativeRotation rotation = NativeRotation::begin(refresh_request(), 1'700'000'000);
  EXPECT_EQ(rotation.body.view(), object(request_members()));
  // The second round stands for a retry after a lost reply: it reuses the request unchanged, so
  // the same rotation id and body go out again and the same grant is accepted again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refreshed = run(refresh_native_grant(c, rotation.request, keys));
    ASSERT_TRUE(refreshed) << static_cast<int>(refreshed.error().kind);
    EXPECT_EQ(refreshed->rotation_id.view(), kRotationId);
    EXPECT_EQ(refreshed->grant.access.view(), "new-access-token");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& sent : requests) {
    EXPECT_EQ(sent.proof_fault, "");
    EXPECT_EQ(sent.body, rotation.body.view());
    EXPECT_EQ(header_values(sent, "idempotency-key"), std::vector<std::string>{kRotationId});
    // The refresh token travels in the body and the device proof in its own header, so no
    // authorization header may appear.
    EXPECT_TRUE(header_values(sent, "authorization").empty());
  }
}

TEST_F(NativeService, refresh_refuses_replies_that_are_not_its_own) {
  struct Case {
    std::string what;
    ScriptedReply reply;
    NativeCallError error;
  };
  using K = ScriptedReply::Kind;
  // Dropping the last of 44 characters removes the padding. The key bytes are unchanged, yet the
  // reply must still be refused, because sign_pub has one accepted spelling.
  const std::string unpadded = device::base64_padded(keys.sign_public()).substr(0, 43);
  // A refusal in the service's error envelope keeps its status and code, and for slow_down also
  // the wait, which header and body both give as 5.
  NativeCallError unauthorized = NativeCallError::of(Kind::Refused, 401);
  unauthorized.code = NativeErrorCode::Unauthorized;
  NativeCallError slow_down = NativeCallError::of(Kind::Refused, 429);
  slow_down.code = NativeErrorCode::SlowDown;
  slow_down.retry_after_s = 5;
  // Replies with status 200 that belong to another audience, grant, key or installation end as
  // Unexpected with that status, the same as a malformed one. A 201 with a perfect body and an
  // empty 204 are refused too: a refresh succeeds with 200 alone.
  const std::vector<Case> cases = {
      {"the daemon's grant", {K::Answer, 200, {}, reply_of(with(new_grant(keys), "audience", q("vorn-daemon")))},
       NativeCallError::of(Kind::Unexpected, 200)},
      {"another grant", {K::Answer, 200, {}, reply_of(with(new_grant(keys), "grant_id", q(kOtherId)))},
       NativeCallError::of(Kind::Unexpected, 200)},
      {"another key",
       {K::Answer, 200, {}, reply_of(with(new_grant(keys), "sign_pub", q(device::base64_padded(keys_of(9).sign_public()))))},
       NativeCallError::of(Kind::Unexpected, 200)},
      {"the key unpadded", {K::Answer, 200, {}, reply_of(with(new_grant(keys), "sign_pub", q(unpadded)))},
       NativeCallError::of(Kind::Unexpected, 200)},
      {"another installation", {K::Answer, 200, {}, reply_of(with(new_grant(keys), "install_id", q(kOtherId)))},
       NativeCallError::of(Kind::Unexpected, 200)},
      {"an extra key", {K::Answer, 200, {}, object(with({{"rotation_id", q(kRotationId)}, {"grant", object(new_grant(keys))}}, "x", "1"))},
       NativeCallError::of(Kind::Unexpected, 200)},
      {"201", {K::Answer, 201, {}, reply_of(new_grant(keys))}, NativeCallError::of(Kind::Unexpected, 201)},
      {"204", {K::Answer, 204, {}, ""}, NativeCallError::of(Kind::Unexpected, 204)},
      {"unauthorized", {K::Answer, 401, {}, R"({"error":"auth.native.unauthorized","message":"signed out"})"},
       unauthorized},
      {"slow down",
       {K::Answer, 429, {{"Retry-After", "5"}},
        R"({"error":"auth.native.slow_down","message":"later","details":{"retry_after_s":5}})"},
       slow_down},
  };
  const CloudClient c = client();
  const NativeRefreshRequest request = refresh_request();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Scripted anew for each case on the same path, so the reply must be replaced before the call
    // that reads it.
    server.script("POST", "/v1/auth/native/refresh", test.reply);
    const auto refused = run(refresh_native_grant(c, request, keys));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), test.error);
  }
  // A grant for another rotation goes with both its tokens wiped.
  server.script("POST", "/v1/auth/native/refresh",
                {K::Answer, 200, {}, reply_of(new_grant(keys), kOtherId)});
  // Created before the call so that it sees the tokens being released. The grant itself is valid
  // and just the rotation id is foreign, so the tokens have to be discarded although nothing is
  // wrong with them.
  const ReleasedTexts released;
  const auto other_rotation = run(refresh_native_grant(c, request, keys));
  ASSERT_FALSE(other_rotation);
  EXPECT_EQ(other_rotation.error(), NativeCallError::of(Kind::Unexpected, 200));
  EXPECT_TRUE(ReleasedTexts::wiped("new-access-token"));
  EXPECT_TRUE(ReleasedTexts::wiped("bmV3LXJlZnJlc2gtdG9rZW4tb2YtMzItYnl0ZXMhISE"));
}

// Returns the error message, or nothing when the text reads. `out` is assigned on success alone;
// for a JSON null it becomes empty, because a null is a valid read of no rotation.
std::optional<std::string> read_rotation(const std::string& text, std::optional<NativeRotation>* out = nullptr) {
  json::PullReader reader(text);
  auto read = NativeRotation::deserialize(reader);
  if (!read) return read.error().message;
  if (out != nullptr) *out = std::move(*read);
  return std::nullopt;
}

TEST(KeptRecords, rotations_read_back_by_their_rules) {
  const NativeRotation rotation = NativeRotation::begin(refresh_request(), 1'700'000'000);
  SecretBytes written;
  rotation.serialize(written);
  const std::string request = object(request_members());
  std::string escaped;
  // The body is JSON kept inside a JSON string, so its quotes are escaped: {"grant_id" becomes
  // {\"grant_id\". Quotes are the only characters here that need it.
  for (const char ch : request) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  EXPECT_EQ(written.view(), R"({"request":)" + request + R"(,"body":")" + escaped + R"(","started_at_s":1700000000})");
  std::optional<NativeRotation> back;
  ASSERT_EQ(read_rotation(std::string(written.view()), &back), std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rotation);
  // `back` still holds the rotation read above, so this also shows that a null replaces an earlier
  // value.
  ASSERT_EQ(read_rotation("null", &back), std::nullopt);
  EXPECT_FALSE(back);

  Members reordered = request_members();
  // Puts rotation_id first and grant_id last; keys may come in any order when read.
  std::swap(reordered.front(), reordered.back());
  // The body "x" is not what the request serializes to, and the first two cases still read: the
  // reader does not compare the two.
  const std::string kept_body = R"(,"body":"x","started_at_s":)";
  const std::string bad_bits = kSecret43.substr(0, 42) + "d";  // two unused bits set: not 32 bytes
  const std::string padded = kKey44;
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: reads
  };
  // started_at_s must be an unsigned JSON integer: 0 reads, while -1, 1.5 and a quoted 5 are
  // refused. The logout_id case keeps a sign-out's request from being taken for a refresh.
  const std::vector<Case> cases = {
      {R"({"request":)" + object(reordered) + kept_body + "0}", std::nullopt},
      {R"({"started_at_s":5,"body":"x","request":)" + request + "}", std::nullopt},
      {R"({"request":)" + object(with(request_members(), "refresh", q(padded))) + kept_body + "0}",
       "invalid native wire value"},
      {R"({"request":)" + object(with(request_members(), "refresh", q(bad_bits))) + kept_body + "0}",
       "invalid native wire value"},
      {R"({"request":)" + object(with(request_members(), "extra", q("x"))) + kept_body + "0}",
       "unknown field `extra`, expected one of `grant_id`, `audience`, `install_id`, `device_id`, `refresh`, "
       "`rotation_id`"},
      {R"({"request":)" + object(request_members("logout_id")) + kept_body + "0}",
       "unknown field `logout_id`, expected one of `grant_id`, `audience`, `install_id`, `device_id`, `refresh`, "
       "`rotation_id`"},
      {R"({"request":)" + request + kept_body + "-1}", "invalid value: integer `-1`, expected u64"},
      {R"({"request":)" + request + kept_body + R"("5"})", "invalid type: string \"5\", expected u64"},
      {R"({"request":)" + request + kept_body + "1.5}", "invalid type: floating point `1.5`, expected u64"},
      {R"({"request":)" + request + kept_body + "0,\"x\":1}",
       "unknown field `x`, expected one of `request`, `body`, `started_at_s`"},
      {R"({"request":)" + request + R"(,"body":"x"})", "missing field `started_at_s`"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    const ReleasedTexts released;
    const auto error = read_rotation(test.text);
    EXPECT_EQ(error.has_value(), test.error.has_value()) << error.value_or("");
    // Compares the start of the message, so text that follows the expected part is allowed. If
    // just one side has an error, the check above has reported it, and this guard avoids reading
    // an empty optional.
    if (error && test.error) {
      EXPECT_EQ(error->substr(0, test.error->size()), *test.error);
    }
    // A refresh token that is refused for its form may still be a real one, so its copy must be
    // wiped on the error path as well.
    if (test.text.find(padded) != std::string::npos) {
      EXPECT_TRUE(ReleasedTexts::wiped(padded));
    }
    if (test.text.find(bad_bits) != std::string::npos) {
      EXPECT_TRUE(ReleasedTexts::wiped(bad_bits));
    }
  }
}

TEST(KeptRecords, revocations_keep_the_body_their_request_serializes_to) {
  NativeLogoutRequest request{SecretText(kGrantId),  NativeAudience::Daemon, SecretText(kInstallId),
                              SecretText(kDeviceId), SecretText(kSecret43),  SecretText(kRotationId)};
  const NativeRevocation revocation = NativeRevocation::begin(std::move(request));
  SecretBytes sent;
  revocation.request.serialize(sent);
  EXPECT_EQ(revocation.body.view(), sent.view());
  // Same shape as the refresh body, with logout_id in place of rotation_id and the daemon as
  // audience.
  EXPECT_EQ(sent.view(), object(with(request_members("logout_id"), "audience", q("vorn-daemon"))));

  SecretBytes field;
  write_revocation_field(field, std::nullopt);
  EXPECT_EQ(field.view(), R"("revocation":null)");
  // Empties the buffer so that the text checked below starts with the second field.
  field.clear();
  write_revocation_field(field, revocation);
  // A view into `field`, not a copy: the buffer must stay unchanged until the reader is done with
  // it.
  const std::string_view value = field.view().substr(std::string_view(R"("revocation":)").size());
  EXPECT_TRUE(field.view().starts_with(R"("revocation":{"request":)" + std::string(sent.view()) + R"(,"body":")"));
  json::PullReader reader(value);
  const auto back = NativeRevocation::deserialize(reader);
  ASSERT_TRUE(back);
  // The first check covers the read, this one that the value was not null. The null case below
  // succeeds in the first sense and is empty in the second.
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, revocation);
  json::PullReader null_reader("null");
  const auto none = NativeRevocation::deserialize(null_reader);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
