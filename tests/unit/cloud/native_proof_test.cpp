// The device proof of native-auth requests: the stamp from its two generators and
// the clock, the device's keys against published test vectors, and the signed text
// and proof header against a signature the openssl tool makes from the same seed.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "cloud/native_proof.hpp"
#include "cloud/wire_text.hpp"
#include "device/device_keys.hpp"
#include "native_fixture.hpp"
#include "run_tool.hpp"
#include "sha256_hex.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::cloud {
namespace {

// Expects at least 64 hex digits, two for each byte: "9d" at the front gives 157 in out[0].
// Shorter text throws from substr or stoi, and digits past the 64th are ignored.
std::array<unsigned char, 32> from_hex(std::string_view hex) {
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// Takes a span of any length, as it prints both the 32-byte public keys and the 64-byte signature.
std::string hex_of(std::span<const unsigned char> bytes) {
  return digest_hex(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

using test::FixedStamp;

// Both generators share the one byte pattern. The resulting id therefore shows that a stamp was
// made, not which generator supplied it; the two flags choose which of them fails.
StampRandomForTests bytes_of(unsigned char value, bool preferred_fails = false, bool fallback_fails = false) {
  StampRandomForTests random;
  random.bytes.fill(value);
  random.preferred_fails = preferred_fails;
  random.fallback_fails = fallback_fails;
  return random;
}

// Six fixed stamps first, then two from the real sources.
TEST(RequestStamp, takes_version_bits_either_generator_and_the_clock) {
  struct Case {
    std::optional<std::int64_t> time;
    StampRandomForTests random;
    std::optional<std::string> id;  // none: no stamp
  };
  // Two bytes of each id are altered: the seventh keeps its low four bits under version 4, the
  // ninth its low six under the variant bits. So 0xff becomes 4f and bf, 0x5a becomes 4a and 9a,
  // and 0x00 becomes 40 and 80. One failing generator is tolerated, two are not, and a clock
  // before 1970 gives no stamp.
  const std::vector<Case> cases = {
      {1'700'000'000, bytes_of(0xff), "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0, bytes_of(0x00), "00000000-0000-4000-8000-000000000000"},
      {1'700'000'000, bytes_of(0x5a, true), "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
      {1'700'000'000, bytes_of(0x5a, false, true), "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
      {1'700'000'000, bytes_of(0x5a, true, true), std::nullopt},
      {-1, bytes_of(0x5a), std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.id.value_or("none"));
    // Lives for one pass only. Its destructor clears both seams, which the unfixed stamps after
    // the loop rely on.
    const FixedStamp fixed(test.time, test.random);
    const auto stamp = new_request_stamp();
    ASSERT_EQ(stamp.has_value(), test.id.has_value());
    // Cases without an id end here, since there is no stamp to inspect.
    if (!stamp) continue;
    EXPECT_EQ(stamp->request_id.view(), *test.id);
    EXPECT_EQ(stamp->unix_s, static_cast<std::uint64_t>(*test.time));
  }
  // The real generators and clock: fresh ids, each a UUID of version 4.
  const auto a = new_request_stamp();
  // A second stamp is needed to see that ids are fresh; one alone could only show its form.
  const auto b = new_request_stamp();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_uuid_v4(a->request_id.view()));
  EXPECT_NE(a->request_id.view(), b->request_id.view());
  // Compares with a moment in November 2023, so the test needs a machine whose clock is set later
  // than that.
  EXPECT_GT(a->unix_s, 1'700'000'000u);
}

TEST(DeviceKeys, derive_the_published_public_keys) {
  // RFC 8032 section 7.1, test 1; RFC 7748 section 6.1, Alice.
  const auto keys = device::DeviceKeys::from_raw(
      "2024-01-01T00:00:00Z", from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
      from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(hex_of(keys->sign_public()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Unlike sign_public, this returns a result that can fail, so it is checked before use.
  const auto kx = keys->kx_public();
  ASSERT_TRUE(kx);
  EXPECT_EQ(hex_of(*kx), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // An empty message must be signable too. Ed25519 signatures are deterministic, which makes it
  // possible to expect fixed bytes.
  const auto empty = keys->sign({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex_of(*empty),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
  // This is the padded standard alphabet: 32 bytes give 44 characters ending in one "=", and "/"
  // may occur. The proof header uses the unpadded URL alphabet instead.
  EXPECT_EQ(device::base64_padded(keys->sign_public()), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

TEST(DeviceProof, signed_text_and_header_match_the_openssl_tool) {
  std::array<unsigned char, 32> seed{};
  // The largest value is 31 * 7 + 1 = 218, so no byte wraps around. The seed also serves as the
  // key-exchange secret, which plays no part in signing.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  const auto keys = device::DeviceKeys::from_raw("2024-01-01T00:00:00Z", seed, seed);
  ASSERT_TRUE(keys);
  // With the random bytes fixed as well, the id is known beforehand: 0x11 becomes 41 in the
  // version byte and 91 in the variant byte.
  const FixedStamp fixed(1'700'000'123, bytes_of(0x11));
  const auto stamp = new_request_stamp();
  ASSERT_TRUE(stamp);

  const std::string body = R"({"x":1})";
  const SecretText text =
      native_signed_text("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10", NativeEndpoint::Refresh,
                         std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()), *stamp);
  // Eight lines, each closed by a line feed, the last one included. The body enters only as the 64
  // hex digits of the sixth line. A change in order, letter case or line ends alters the signed
  // bytes and with them the signature.
  EXPECT_EQ(text.view(),
            "vorn-native-auth-request/v1\nABCDEFGHIJKLMNOPQRSTUVWXYZ\n0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10\nPOST\n"
            "/v1/auth/native/refresh\n5041bf1f713df204784353e82f6a4a535931cb64f1f4b4a5aeaffcb720918b22\n1700000123\n"
            "11111111-1111-4111-9111-111111111111\n");

  // The same seed as a PKCS #8 key for the tool: the fixed Ed25519 prefix, then the seed.
  const TempFolder folder;
  // The length 16 has to be given, as the fifth byte is zero and a string made from the pointer
  // alone would stop after four. With the seed appended the key file has 48 bytes.
  std::string der("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  der.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  write_text(folder.path() / "key.der", der);
  write_text(folder.path() / "text", std::string(text.view()));
  // The tool signs the text itself, not a digest of it. The test needs openssl to be runnable and
  // fails, rather than being skipped, when it is not.
  ASSERT_TRUE(run_tool({"openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey",
                        (folder.path() / "key.der").string(), "-in", (folder.path() / "text").string(), "-out",
                        (folder.path() / "sig").string()}));
  const std::string tool_signature = read_text(folder.path() / "sig");
  // Must come before the span of 64 bytes taken from this string below, which would otherwise read
  // past a shorter one.
  ASSERT_EQ(tool_signature.size(), 64u);

  // Gets the same stamp that went into the text, because the header repeats the time and request
  // id in the clear next to the signature over them.
  const auto proof = device_proof(*keys, text, *stamp);
  ASSERT_TRUE(proof);
  const std::string expected =
      "v1.1700000123.11111111-1111-4111-9111-111111111111." +
      device::base64url_unpadded(std::span(reinterpret_cast<const unsigned char*>(tool_signature.data()), 64));
  EXPECT_EQ(proof->view(), expected);
  const std::string_view signature_text = proof->view().substr(proof->view().rfind('.') + 1);
  // 64 bytes are 21 groups of three, giving 84 characters, plus one byte left over, giving 2 more:
  // 86 without padding.
  EXPECT_EQ(signature_text.size(), 86u);
  // Rules out "+", "/" and "=", which the standard padded form could contain.
  EXPECT_EQ(signature_text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string_view::npos);
}

TEST(NativeEndpoints, paths_and_success_statuses) {
  EXPECT_EQ(native_endpoint_path(NativeEndpoint::Capabilities), "/v1/auth/native/capabilities");
  EXPECT_EQ(native_endpoint_path(NativeEndpoint::DaemonGrant), "/v1/auth/native/daemon-grant");
  // Success depends on the endpoint, not on the 2xx range: of the statuses tried, Transactions
  // takes 200 and 201, Logout takes 204 but not 200, Refresh refuses 201 and Poll refuses 204.
  EXPECT_TRUE(is_native_success(NativeEndpoint::Transactions, 201));
  EXPECT_TRUE(is_native_success(NativeEndpoint::Transactions, 200));
  EXPECT_FALSE(is_native_success(NativeEndpoint::Refresh, 201));
  EXPECT_TRUE(is_native_success(NativeEndpoint::Logout, 204));
  EXPECT_FALSE(is_native_success(NativeEndpoint::Logout, 200));
  EXPECT_FALSE(is_native_success(NativeEndpoint::Poll, 204));
}

}  // namespace
}  // namespace vorn::desktop::cloud
