// The device-signed road against the account-service stand-in: the proof verified
// from the bytes the stand-in received, the header order, a new stamp per attempt,
// the refusals before anything is sent, the body and reply caps, and the reply
// classification over real replies.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cloud/native_request.hpp"
#include "cloud_fixture.hpp"
#include "release_log.hpp"
#include "sha256_hex.hpp"

namespace vorn::desktop::cloud::test {
namespace {

using vorn::test::ScriptedReply;
using Kind = NativeCallError::Kind;

constexpr std::string_view kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kInstallId = "0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10";

device::DeviceKeys test_keys() {
  std::array<unsigned char, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(3 * i + 5);
  return std::move(*device::DeviceKeys::from_raw("2024-01-01T00:00:00Z", seed, seed));
}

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

std::string base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  while (!out.empty() && out.size() > 64) out.pop_back();  // the padding's zero bytes
  return out;
}

// The proof's four parts checked as the service checks them: the text rebuilt from
// the received request, the signature verified with the device's public key.
void expect_valid_proof(const vorn::test::RecordedRequest& request, const device::DeviceKeys& keys) {
  const auto proofs = header_values(request, "x-vorn-device-proof");
  ASSERT_EQ(proofs.size(), 1u);
  const std::string& proof = proofs[0];
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = proof.find('.', start);
    parts.push_back(proof.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "v1");
  EXPECT_EQ(parts[3].size(), 86u);
  const std::string text = "vorn-native-auth-request/v1\n" + std::string(kDeviceId) + "\n" + std::string(kInstallId) +
                           "\nPOST\n" + request.target + "\n" + sha256_hex(request.body) + "\n" + parts[1] + "\n" +
                           parts[2] + "\n";
  const std::string signature = base64url_decode(parts[3]);
  ASSERT_EQ(signature.size(), 64u);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys.sign_public().data(), 32), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            1);
}

TEST_F(CloudService, native_requests_carry_a_verifiable_proof_and_a_new_stamp_per_attempt) {
  server.script("POST", "/v1/auth/native/refresh", {ScriptedReply::Kind::Answer, 200, {}, R"({"ok":true})"});
  const CloudClient c = client();
  const device::DeviceKeys keys = test_keys();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto reply = run(send_native_request(c, request_of(NativeEndpoint::Refresh, R"({"r":1})", "rot-1"), keys));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.view(), R"({"ok":true})");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/auth/native/refresh");
    EXPECT_EQ(request.body, R"({"r":1})");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "accept", "user-agent", "x-vorn-device-proof", "content-type",
                                               "idempotency-key", "Content-Length"}));
    EXPECT_EQ(header_values(request, "idempotency-key"), std::vector<std::string>{"rot-1"});
    expect_valid_proof(request, keys);
  }
  EXPECT_NE(header_values(requests[0], "x-vorn-device-proof"), header_values(requests[1], "x-vorn-device-proof"));
}

TEST_F(CloudService, native_requests_that_cannot_be_formed_are_never_sent) {
  const device::DeviceKeys keys = test_keys();
  for (const std::string suffix : {"/x", "/?q=1", "/#f"}) {
    SCOPED_TRACE(suffix);
    const auto refused = run(send_native_request(client(server.origin() + suffix), request_of(NativeEndpoint::Poll, "{}"), keys));
    EXPECT_EQ(refused.error(), NativeCallError::of(Kind::Build));
  }
  const std::string with_user = "https://u@" + server.origin().substr(std::string_view("https://").size());
  EXPECT_EQ(run(send_native_request(client(with_user), request_of(NativeEndpoint::Poll, "{}"), keys)).error(),
            NativeCallError::of(Kind::Build));
  EXPECT_EQ(run(send_native_request(client(), request_of(NativeEndpoint::Poll, "{}", "bad\nkey"), keys)).error(),
            NativeCallError::of(Kind::Build));
  {
    StampRandomForTests failing;
    failing.preferred_fails = failing.fallback_fails = true;
    set_stamp_random_for_tests(failing);
    const auto refused = run(send_native_request(client(), request_of(NativeEndpoint::Poll, "{}"), keys));
    set_stamp_random_for_tests(std::nullopt);
    EXPECT_EQ(refused.error(), NativeCallError::of(Kind::Build));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CloudService, native_request_bodies_are_capped_and_wiped) {
  server.script("POST", "/v1/auth/native/poll", {ScriptedReply::Kind::Answer, 200, {}, "{}"});
  const device::DeviceKeys keys = test_keys();
  const CloudClient c = client();
  for (const std::size_t size : {kNativeRequestLimit, kNativeRequestLimit + 1}) {
    SCOPED_TRACE(size);
    const ReleaseLog log;
    NativeRequest request = request_of(NativeEndpoint::Poll, "");
    request.body = SecretBytes(std::string(size, 'b'));
    const unsigned char* storage = request.body.data();
    const auto sent = run(send_native_request(c, std::move(request), keys));
    EXPECT_EQ(sent.has_value(), size == kNativeRequestLimit);
    EXPECT_TRUE(ReleaseLog::wiped(storage));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), kNativeRequestLimit);
}

TEST_F(CloudService, native_replies_are_classified_as_they_arrive) {
  struct Case {
    NativeEndpoint endpoint;
    ScriptedReply reply;
    std::optional<NativeCallError> error;  // none: success
  };
  NativeCallError limited = NativeCallError::of(Kind::Refused, 429);
  limited.code = native_transport::NativeErrorCode::RateLimited;
  limited.retry_after_s = 30;
  const std::string envelope = R"({"error":"auth.native.rate_limited","message":"m","details":{"retry_after_s":30}})";
  using K = ScriptedReply::Kind;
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
      {NativeEndpoint::Poll, {K::Answer, 200, {}, "{} {}"}, NativeCallError::of(Kind::Unexpected, 200)},
      {NativeEndpoint::Poll, {K::Answer, 200, {}, R"({"a":1,"a":1})"}, NativeCallError::of(Kind::Unexpected, 200)},
  };
  const device::DeviceKeys keys = test_keys();
  const CloudClient c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(native_endpoint_path(test.endpoint)) + " " + std::to_string(test.reply.status));
    server.script("POST", std::string(native_endpoint_path(test.endpoint)), test.reply);
    const auto reply = run(send_native_request(c, request_of(test.endpoint, "{}"), keys));
    if (!test.error) {
      ASSERT_TRUE(reply) << static_cast<int>(reply.error().kind);
      EXPECT_EQ(reply->body.view(), test.reply.body);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *test.error);
    }
  }
  const auto unreachable = run(send_native_request(client(closed_origin()), request_of(NativeEndpoint::Poll, "{}"), keys));
  EXPECT_EQ(unreachable.error(), NativeCallError::of(Kind::Transport));
}

TEST(GrantMatchesDevice, checks_installation_device_and_signing_key) {
  const device::DeviceKeys keys = test_keys();
  NativeGrant grant;
  grant.install_id = SecretText(kInstallId);
  grant.device_id = SecretText(kDeviceId);
  grant.sign_pub = SecretText(device::base64_padded(keys.sign_public()));
  EXPECT_TRUE(grant_matches_device(grant, keys, kInstallId, kDeviceId));
  EXPECT_FALSE(grant_matches_device(grant, keys, "1b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10", kDeviceId));
  EXPECT_FALSE(grant_matches_device(grant, keys, kInstallId, "ABCDEFGHIJKLMNOPQRSTUVWXY2"));
  grant.sign_pub = SecretText(device::base64url_unpadded(keys.sign_public()));
  EXPECT_FALSE(grant_matches_device(grant, keys, kInstallId, kDeviceId));
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
