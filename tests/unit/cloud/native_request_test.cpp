// The device-signed road against the account-service stand-in, which verifies each
// proof from the bytes it received: the header order, a new stamp per attempt, the
// refusals before anything is sent, the body and reply caps (announced or chunked),
// and the reply classification over real replies.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cloud/native_request.hpp"
#include "native_fixture.hpp"
#include "release_log.hpp"

namespace vorn::desktop::cloud::test {
namespace {

using vorn::test::ScriptedReply;
using Kind = NativeCallError::Kind;

NativeRequest request_of(NativeEndpoint endpoint, std::string_view body,
                         std::optional<std::string_view> idempotency = std::nullopt) {
  NativeRequest request;
  request.endpoint = endpoint;
  request.body = SecretBytes(body);
  request.device_id = std::string(kDeviceId);
  request.install_id = std::string(kInstallId);
  if (idempotency) request.idempotency_key = SecretText(*idempotency);
  return request;
}

// The proof's parts: "v1", unix_s, request id, signature.
std::vector<std::string> proof_parts(const vorn::test::RecordedRequest& request) {
  const auto proofs = header_values(request, "x-vorn-device-proof");
  std::vector<std::string> parts;
  // Anything but exactly one proof header gives no parts, so the caller's size check stops the
  // test before it indexes into them.
  if (proofs.size() != 1) return parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = proofs[0].find('.', start);
    // For "v1.1700000000.…" the first dot is at 2 and gives "v1"; the next part starts at 3, its
    // dot is at 13, and it gives the ten digits. For the last part `dot` is npos, so the count is
    // larger than what remains and substr takes the rest.
    parts.push_back(proofs[0].substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

NativeCallError invalid_proof() {
  NativeCallError error = NativeCallError::of(Kind::Refused, 401);
  error.code = native_transport::NativeErrorCode::InvalidProof;
  return error;
}

TEST_F(NativeService, native_requests_carry_a_verifiable_proof_and_a_new_stamp_per_attempt) {
  server.script("POST", "/v1/auth/native/refresh", {ScriptedReply::Kind::Answer, 200, {}, R"({"ok":true})"});
  server.set_proof_time(1'700'000'000);
  const CloudClient c = client();
  for (const std::int64_t time : {1'700'000'000, 1'700'000'001}) {
    // Fixes the time but not the random bytes, so the two attempts still get different request
    // ids.
    const FixedStamp fixed(time, std::nullopt);
    const auto reply = run(send_native_request(c, request_of(NativeEndpoint::Refresh, R"({"r":1})", "rot-1"), keys));
    ASSERT_TRUE(reply) << static_cast<int>(reply.error().kind);
    EXPECT_EQ(reply->body.view(), R"({"ok":true})");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.proof_fault, "");
    EXPECT_EQ(request.target, "/v1/auth/native/refresh");
    EXPECT_EQ(request.body, R"({"r":1})");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    // Compares the whole list, so an added, missing or reordered header fails. The expected
    // spelling is part of the comparison.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "accept", "user-agent", "x-vorn-device-proof", "content-type",
                                               "idempotency-key", "Content-Length"}));
    EXPECT_EQ(header_values(request, "idempotency-key"), std::vector<std::string>{"rot-1"});
  }
  const auto first = proof_parts(requests[0]);
  const auto second = proof_parts(requests[1]);
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(first[1], "1700000000");
  EXPECT_EQ(second[1], "1700000001");
  // Method, path, body and idempotency key are equal in both attempts. The request id and the
  // signature must differ nonetheless, or the service would take the second attempt for a replay.
  EXPECT_NE(first[2], second[2]);
  EXPECT_NE(first[3], second[3]);
}

// What the stand-in refuses is what the service would: a proof made with another
// key, for another installation, out of the 300 s window, or with a request id
// already used.
TEST_F(NativeService, proofs_the_service_would_refuse_are_refused) {
  server.script("POST", "/v1/auth/native/poll", {ScriptedReply::Kind::Answer, 200, {}, "{}"});
  const CloudClient c = client();
  const auto send = [&] { return run(send_native_request(c, request_of(NativeEndpoint::Poll, "{}"), keys)); };
  server.set_proof_time(1'700'000'000);
  {
    const FixedStamp fixed(1'700'000'300, std::nullopt);
    EXPECT_TRUE(send());
  }
  {
    const FixedStamp fixed(1'700'000'301, std::nullopt);
    EXPECT_EQ(send().error(), invalid_proof());
  }
  {
    StampRandomForTests same;
    // Fixed random bytes make both sends in this block carry the same request id. The first uses
    // it up, so the second is refused although its time and signature are in order.
    same.bytes.fill(0x42);
    const FixedStamp fixed(1'700'000'000, same);
    EXPECT_TRUE(send());
    EXPECT_EQ(send().error(), invalid_proof());
  }
  // Lasts to the end of the test. Fresh random bytes rule out a replay, so the two refusals below
  // can only come from the registered device.
  const FixedStamp fixed(1'700'000'000, std::nullopt);
  // Registers another public key under the same device id, so a proof signed with `keys` no longer
  // verifies. The next registration restores the key but changes the installation.
  server.register_device({std::string(kDeviceId), std::string(kInstallId), device::base64_padded(keys_of(9).sign_public())});
  EXPECT_EQ(send().error(), invalid_proof());
  server.register_device({std::string(kDeviceId), "1b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10",
                          device::base64_padded(keys.sign_public())});
  EXPECT_EQ(send().error(), invalid_proof());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // The order of sends is: 300 s accepted, 301 s refused, new id accepted, repeated id refused,
  // wrong key refused, wrong installation refused. Refused requests are recorded as well, hence
  // six.
  for (const std::size_t refused : {1u, 3u, 4u, 5u}) EXPECT_NE(requests[refused].proof_fault, "") << refused;
}

TEST_F(NativeService, native_requests_that_cannot_be_formed_are_never_sent) {
  // The configured origin must be bare: a path, query or fragment after it is refused instead of
  // being joined with the endpoint's path.
  for (const std::string suffix : {"/x", "/?q=1", "/#f"}) {
    SCOPED_TRACE(suffix);
    const auto refused = run(send_native_request(client(server.origin() + suffix), request_of(NativeEndpoint::Poll, "{}"), keys));
    EXPECT_EQ(refused.error(), NativeCallError::of(Kind::Build));
  }
  const std::string with_user = "https://u@" + server.origin().substr(std::string_view("https://").size());
  EXPECT_EQ(run(send_native_request(client(with_user), request_of(NativeEndpoint::Poll, "{}"), keys)).error(),
            NativeCallError::of(Kind::Build));
  // A line feed inside a header value would end the header early, so the request fails to build.
  EXPECT_EQ(run(send_native_request(client(), request_of(NativeEndpoint::Poll, "{}", "bad\nkey"), keys)).error(),
            NativeCallError::of(Kind::Build));
  {
    StampRandomForTests failing;
    // Both sources have to fail, as the fallback could otherwise still supply the bytes for a
    // request id. Without them no proof can be made.
    failing.preferred_fails = failing.fallback_fails = true;
    set_stamp_random_for_tests(failing);
    const auto refused = run(send_native_request(client(), request_of(NativeEndpoint::Poll, "{}"), keys));
    // The override outlives this block unless it is cleared, and it would then break later
    // requests. Clearing it before the check keeps that independent of the outcome.
    set_stamp_random_for_tests(std::nullopt);
    EXPECT_EQ(refused.error(), NativeCallError::of(Kind::Build));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NativeService, native_request_bodies_are_capped_and_wiped) {
  server.script("POST", "/v1/auth/native/poll", {ScriptedReply::Kind::Answer, 200, {}, "{}"});
  const CloudClient c = client();
  // The limit is inclusive: a body of exactly that size is sent, and one byte more is refused
  // before sending.
  for (const std::size_t size : {kNativeRequestLimit, kNativeRequestLimit + 1}) {
    SCOPED_TRACE(size);
    const ReleaseLog log;
    NativeRequest request = request_of(NativeEndpoint::Poll, "");
    request.body = SecretBytes(std::string(size, 'b'));
    // Taken before the request is moved away. Afterwards the address just identifies the buffer in
    // the log.
    const unsigned char* storage = request.body.data();
    const auto sent = run(send_native_request(c, std::move(request), keys));
    EXPECT_EQ(sent.has_value(), size == kNativeRequestLimit);
    // Holds for both sizes, so a refused body is wiped just like one that was sent.
    EXPECT_TRUE(ReleaseLog::wiped(storage));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), kNativeRequestLimit);
}

TEST_F(NativeService, native_replies_are_classified_as_they_arrive) {
  struct Case {
    NativeEndpoint endpoint;
    ScriptedReply reply;
    std::optional<NativeCallError> error;  // none: success
  };
  // The wait of 30 seconds stands in both the Retry-After header and the envelope. Repeating the
  // header, even with an equal value, turns the same reply into Unexpected.
  NativeCallError limited = NativeCallError::of(Kind::Refused, 429);
  limited.code = native_transport::NativeErrorCode::RateLimited;
  limited.retry_after_s = 30;
  const std::string envelope = R"({"error":"auth.native.rate_limited","message":"m","details":{"retry_after_s":30}})";
  using K = ScriptedReply::Kind;
  // Success depends on the endpoint: 201 for transactions, 204 for logout, 200 for poll. "{}" plus
  // limit - 2 spaces is exactly the limit and reads; limit - 1 spaces makes one byte too many. The
  // trailing `true` sends the body chunked, with no announced length, so the cap must also hold
  // while reading. An oversized 500 is Unexpected, not Status, so the cap wins over the status. A
  // second JSON value or a repeated key spoils a 200.
  const std::vector<Case> cases = {
      {NativeEndpoint::Transactions, {K::Answer, 201, {}, "{}"}, std::nullopt},
      {NativeEndpoint::Refresh, {K::Answer, 201, {}, "{}"}, NativeCallError::of(Kind::Unexpected, 201)},
      {NativeEndpoint::Logout, {K::Answer, 204, {}, ""}, std::nullopt},
      {NativeEndpoint::Logout, {K::Answer, 200, {}, "{}"}, NativeCallError::of(Kind::Unexpected, 200)},
      {NativeEndpoint::Poll, {K::Answer, 429, {{"Retry-After", "30"}}, envelope}, limited},
      {NativeEndpoint::Poll, {K::Answer, 429, {{"Retry-After", "30"}, {"Retry-After", "30"}}, envelope},
       NativeCallError::of(Kind::Unexpected, 429)},
      {NativeEndpoint::Capabilities, {K::Answer, 404, {}, "nothing"}, NativeCallError::of(Kind::NotFound, 404)},
      {NativeEndpoint::Poll, {K::Answer, 500, {}, "{}"}, NativeCallError::of(Kind::Status, 500)},
      {NativeEndpoint::Poll, {K::Answer, 500, {}, std::string(kNativeReplyLimit + 1, ' ')},
       NativeCallError::of(Kind::Unexpected, 500)},
      {NativeEndpoint::Poll, {K::Answer, 200, {}, "{}" + std::string(kNativeReplyLimit - 2, ' ')}, std::nullopt},
      {NativeEndpoint::Poll, {K::Answer, 200, {}, "{}" + std::string(kNativeReplyLimit - 2, ' '), true}, std::nullopt},
      {NativeEndpoint::Poll, {K::Answer, 200, {}, "{}" + std::string(kNativeReplyLimit - 1, ' '), true},
       NativeCallError::of(Kind::Unexpected, 200)},
      {NativeEndpoint::Poll, {K::Answer, 500, {}, std::string(kNativeReplyLimit + 1, ' '), true},
       NativeCallError::of(Kind::Unexpected, 500)},
      {NativeEndpoint::Poll, {K::Answer, 200, {}, "{} {}"}, NativeCallError::of(Kind::Unexpected, 200)},
      {NativeEndpoint::Poll, {K::Answer, 200, {}, R"({"a":1,"a":1})"}, NativeCallError::of(Kind::Unexpected, 200)},
  };
  const CloudClient c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(native_endpoint_path(test.endpoint)) + " " + std::to_string(test.reply.status));
    server.script("POST", std::string(native_endpoint_path(test.endpoint)), test.reply);
    const auto reply = run(send_native_request(c, request_of(test.endpoint, "{}"), keys));
    if (!test.error) {
      ASSERT_TRUE(reply) << static_cast<int>(reply.error().kind);
      // The body is handed back as received, including the padding spaces, not in a normalized
      // form.
      EXPECT_EQ(reply->body.view(), test.reply.body);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *test.error);
    }
  }
  // Nothing answers at this origin, so there is no status to classify and the error is Transport.
  const auto unreachable = run(send_native_request(client(closed_origin()), request_of(NativeEndpoint::Poll, "{}"), keys));
  EXPECT_EQ(unreachable.error(), NativeCallError::of(Kind::Transport));
}

TEST(GrantMatchesDevice, checks_installation_device_and_signing_key) {
  const device::DeviceKeys keys = keys_of(5);
  // Just the three members that are compared get set; the rest of the grant has no influence on
  // the result.
  NativeGrant grant;
  grant.install_id = SecretText(kInstallId);
  grant.device_id = SecretText(kDeviceId);
  grant.sign_pub = SecretText(device::base64_padded(keys.sign_public()));
  EXPECT_TRUE(grant_matches_device(grant, keys, kInstallId, kDeviceId));
  EXPECT_FALSE(grant_matches_device(grant, keys, "1b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10", kDeviceId));
  EXPECT_FALSE(grant_matches_device(grant, keys, kInstallId, "ABCDEFGHIJKLMNOPQRSTUVWXY2"));
  // The same key bytes in the other base64 form. The match is on the text, so an equivalent
  // spelling does not count.
  grant.sign_pub = SecretText(device::base64url_unpadded(keys.sign_public()));
  EXPECT_FALSE(grant_matches_device(grant, keys, kInstallId, kDeviceId));
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
