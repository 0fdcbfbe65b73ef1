// The hand-over message and the daemon's reply: the message's exact bytes for the
// RFC 8032 and RFC 7748 test keys, its key texts and its wiping; the reply's reading
// rules with the category of each failure and the account rule; and the sharpening
// of a key-exchange conflict that names the device's own key.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "device/identity.hpp"
#include "device_identity/identity_check.hpp"
#include "json/pull_reader.hpp"
#include "secret_releases.hpp"
#include "signin/handover_message.hpp"
#include "signin_home.hpp"

namespace vorn::desktop::signin {
namespace {

using Bytes32 = std::array<unsigned char, 32>;

// RFC 8032 test 1's secret key and RFC 7748's Alice private key.
constexpr Bytes32 kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                           0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr Bytes32 kKx = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                         0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
// SHA-256 of Alice's public key 8520f009…4e6a.
constexpr std::string_view kKxFingerprint = "300c9c9603b92a4b39ed3958bf9240114804db4fd373012c0ca47432d63425ae";
constexpr std::string_view kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kHwHash = "4635dc6f45246fe97fdaef40ad884bf92bba1dc3db92794e162afa7219c6912f";
constexpr std::string_view kAccountId = "4c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f";
constexpr std::string_view kWorkspaceId = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
// Has the same form as the account and workspace ids but equals neither, so a reply that carries
// it reads without error and fails on the account rule alone.
constexpr std::string_view kOtherId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// The exact text that fixed_grant() must serialize to. The golden test compares whole strings, so
// a changed value or a moved member here needs the same change in fixed_grant(), and the other way
// round.
const std::string kGrantJson =
    R"({"grant_id":"6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d","audience":"vorn-daemon",)"
    R"("account":{"id":"4c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f","email":"ann@example.com"},)"
    R"("workspace":{"id":"1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b","name":"Team Blue"},)"
    R"("install_id":"0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10","device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ",)"
    R"("sign_pub":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","access":"daemon-access",)"
    R"("refresh":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","access_expires_at":"2030-01-01T00:00:00.000Z",)"
    R"("refresh_expires_at":"2030-02-01T00:00:00.000Z"})";

// Sets each field to the value written out in kGrantJson. The account and workspace ids come from
// the shared constants because the reply test compares replies built from those same constants
// with this grant.
cloud::NativeGrant fixed_grant() {
  cloud::NativeGrant grant;
  grant.grant_id = SecretText("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d");
  grant.audience = cloud::NativeAudience::Daemon;
  grant.account = {SecretText(kAccountId), SecretText("ann@example.com")};
  grant.workspace = {SecretText(kWorkspaceId), SecretText("Team Blue")};
  grant.install_id = SecretText("0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10");
  grant.device_id = SecretText(kDeviceId);
  grant.sign_pub = SecretText("11hLCZDwHlvIB/0NkXCSEl4bzoOlzvXilqQdgPbONFm=");
  grant.access = SecretText("daemon-access");
  grant.refresh = SecretText("AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
  grant.access_expires_at = SecretText("2030-01-01T00:00:00.000Z");
  grant.refresh_expires_at = SecretText("2030-02-01T00:00:00.000Z");
  return grant;
}

// The seed comes first and the key-exchange secret second. Both are 32-byte arrays of one type, so
// swapping them would compile and yield different keys.
device::DeviceKeys keys_of(const Bytes32& seed, const Bytes32& kx) {
  auto keys = device::DeviceKeys::from_raw("2024-01-01T00:00:00Z", seed, kx);
  EXPECT_TRUE(keys.has_value());
  return std::move(*keys);
}

// A device context over the test keys; nothing else of it is used by the writer.
struct TestDevice {
  device::DeviceIdentity identity{"", std::string(kHwHash), std::string(kDeviceId), keys_of(kSeed, kKx)};
  // Built from identity, so it has to stay declared after it: members are initialized in the order
  // of their declaration.
  device::DeviceContext context{{}, std::nullopt, nullptr, identity, identity.keys, "0.3.21"};
};

// Without a fingerprint this gives the two-key form of the message. A failed write is recorded as
// a test failure and gives an empty text, so the callers still run their comparison instead of
// reading an absent message.
std::string message_text(std::optional<std::string_view> fingerprint) {
  const TestDevice device;
  const auto message = write_handover_message(fixed_grant(), device.context, fingerprint);
  EXPECT_TRUE(message.has_value());
  return message ? std::string(message->view()) : "";
}

// Pins the order native_grant, device_keys, device and the lack of any space between members,
// since a difference of one byte fails the comparison.
TEST(HandoverMessage, golden_bytes_without_and_with_the_fingerprint) {
  const std::string keys = R"("sign_priv":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=",)"
                           R"("kx_priv":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=")";
  const std::string device = R"("device":{"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","hw_hash":")" +
                             std::string(kHwHash) + "\"}";
  EXPECT_EQ(message_text(std::nullopt),
            R"({"native_grant":)" + kGrantJson + R"(,"device_keys":{)" + keys + "}," + device + "}");
  // The fingerprint belongs inside device_keys, after the two private keys; the rest of the
  // message is the same as without it.
  EXPECT_EQ(message_text(kKxFingerprint), R"({"native_grant":)" + kGrantJson + R"(,"device_keys":{)" + keys +
                                              R"(,"registered_kx_fingerprint":")" + std::string(kKxFingerprint) +
                                              "\"}," + device + "}");
}

// The members of the message's device_keys object in their order, names and texts.
std::vector<std::pair<std::string, std::string>> device_keys_of(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> found;
  json::PullReader r(text);
  // The flag belongs to one object's run of keys, which is why the nested object below gets its
  // own inner_first instead of sharing this one.
  bool first = true;
  std::string key;
  EXPECT_TRUE(r.begin_object("message"));
  while (r.next_key(first, key) > 0) {
    EXPECT_TRUE(r.colon());
    if (key != "device_keys") {
      // The value of a key that is not wanted still has to be consumed, or the next call of
      // next_key would start in the middle of it.
      EXPECT_TRUE(r.skip_value());
      continue;
    }
    EXPECT_TRUE(r.begin_object("device_keys"));
    bool inner_first = true;
    std::string name;
    while (r.next_key(inner_first, name) > 0) {
      SecretText value;
      EXPECT_TRUE(r.colon() && r.read_string(value));
      found.emplace_back(name, std::string(value.view()));
    }
    EXPECT_TRUE(r.end_object(true));
  }
  // Also requires that the text ends with the outer object. On failure the reader's own error text
  // is printed.
  EXPECT_TRUE(r.end_object(true) && r.end()) << r.error().text();
  return found;
}

// Checks the same two forms as the golden test, but by parsing, so a failure here points at a
// single member rather than at one long string.
TEST(HandoverMessage, device_keys_hold_two_keys_or_three_with_the_fingerprint_last) {
  for (const bool with_fingerprint : {false, true}) {
    SCOPED_TRACE(with_fingerprint);
    const auto keys = device_keys_of(message_text(with_fingerprint ? std::optional(kKxFingerprint) : std::nullopt));
    // An assertion, because the lines below index into the list and must not run when it is
    // shorter.
    ASSERT_EQ(keys.size(), with_fingerprint ? 3u : 2u);
    EXPECT_EQ(keys[0].first, "sign_priv");
    EXPECT_EQ(keys[1].first, "kx_priv");
    for (std::size_t i = 0; i < 2; ++i) {
      // Padded base64 of 32 bytes: ten groups of three bytes give 40 characters, and the two bytes
      // left over give three more and one "=", 44 in all.
      EXPECT_EQ(keys[i].second.size(), 44u);
      EXPECT_TRUE(keys[i].second.ends_with("="));
    }
    if (with_fingerprint) {
      EXPECT_EQ(keys[2].first, "registered_kx_fingerprint");
      EXPECT_EQ(keys[2].second, kKxFingerprint);
    }
  }
}

TEST(HandoverMessage, the_fingerprint_hashes_the_public_key_of_the_clamped_secret) {
  // Two secrets that differ only in bits clamping overwrites must give one public key. The first
  // byte 0x77 becomes 0x70 here, and clamping turns both into 0x70. The last byte 0x2a becomes
  // 0xea, and clamping turns both into 0x6a.
  Bytes32 unclamped = kKx;
  unclamped[0] ^= 0x07;   // the low three bits clamping clears
  unclamped[31] ^= 0xc0;  // the top bit it clears and the bit below it sets
  const auto own = device::kx_fingerprint(keys_of(kSeed, kKx));
  const auto other = device::kx_fingerprint(keys_of(kSeed, unclamped));
  ASSERT_TRUE(own && other);
  EXPECT_EQ(*own, kKxFingerprint);
  EXPECT_EQ(*other, kKxFingerprint);
}

TEST(HandoverMessage, is_zeros_over_its_whole_capacity_at_release) {
  // Stands before the block that creates the message, so it is in place when the message is
  // released. The checks below are static calls and do not name it.
  const vorn::test::ReleaseLog log;
  const TestDevice device;
  const unsigned char* data = nullptr;
  std::size_t capacity = 0;
  {
    auto message = write_handover_message(fixed_grant(), device.context, kKxFingerprint);
    ASSERT_TRUE(message.has_value());
    // Address and capacity have to be noted while the message lives; after the block they are used
    // just as values to ask the log about.
    data = message->data();
    capacity = message->capacity();
    EXPECT_GE(capacity, kHandoverMessageCapacity);
  }
  EXPECT_TRUE(vorn::test::ReleaseLog::wiped(data));
  // Asks for the capacity and not the text's length, so bytes of the buffer beyond the text count
  // as well.
  EXPECT_TRUE(vorn::test::ReleaseLog::wiped_at_least(capacity));
}

TEST(PeerSessionReply, reads_or_fails_with_its_category_and_serves_only_the_grants_account) {
  struct Case {
    std::string reply;
    std::optional<std::string_view> category;  // none: read
    // Compared just for replies that read; a case with a category leaves the loop body before this
    // is looked at.
    bool serves = false;
  };
  const std::string account = "\"" + std::string(kAccountId) + "\"";
  const std::string other = "\"" + std::string(kOtherId) + "\"";
  const std::string workspace = R"({"id":")" + std::string(kWorkspaceId) + R"("})";
  std::string upper(kAccountId);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits and hyphens stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Text that stops early is "eof", the empty text included. Broken JSON is "syntax", also when it
  // follows a complete object. Well-formed JSON that breaks a rule is "data": a repeated or
  // missing state, a state that is a number, an account id in upper case. The array form is read
  // by position as state, account, workspace, and may end after the account.
  const std::vector<Case> cases = {
      {R"({"state":"active"})", std::nullopt, false},
      {R"({"state":"active","state":"active"})", "data", false},
      {"", "eof", false},
      {R"({"state":"act)", "eof", false},
      {"{x", "syntax", false},
      {R"({"state":"active"} x)", "syntax", false},
      {R"({"state":"active","account_id":")" + upper + "\"}", "data", false},
      {R"({"state":1})", "data", false},
      {R"({"account_id":)" + account + "}", "data", false},
      {R"({"state":"active","account_id":)" + account + R"(,"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})", std::nullopt,
       true},
      {R"(["active",)" + account + "]", std::nullopt, true},
      {R"(["active",null,)" + workspace + "]", std::nullopt, true},
      {R"({"state":"active","account_id":)" + other + R"(,"workspace":)" + workspace + "}", std::nullopt, false},
      {R"({"state":"signed_out","account_id":)" + account + "}", std::nullopt, false},
      {R"({"state":"active","account_id":null,"workspace":)" + workspace + "}", std::nullopt, true},
      {R"({"state":"active","workspace":{"id":)" + other + "}}", std::nullopt, false},
  };
  const cloud::NativeGrant grant = fixed_grant();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.reply);
    const auto peer = read_peer_session_state(test.reply);
    // Once this holds, a reply that failed is known to have a category, so the dereference below
    // is valid.
    ASSERT_EQ(peer.has_value(), !test.category.has_value()) << (peer ? "" : peer.error().text());
    if (!peer) {
      EXPECT_EQ(parse_category_text(peer.error().category), *test.category);
      continue;
    }
    // The state must be active. An account id in the reply then decides alone: the other account
    // is refused even beside the matching workspace. With a null or absent account the workspace
    // id decides, and a reply with neither is not served.
    EXPECT_EQ(peer_serves_account(*peer, grant), test.serves);
  }
}

class KxConflict : public test::SigninHome {};

TEST_F(KxConflict, names_the_devices_own_key_as_not_matched_and_leaves_the_rest) {
  ASSERT_FALSE(load_fixture_identity().empty());
  const auto identity = device::ensure_device_identity(*manager);
  ASSERT_TRUE(identity.has_value());
  const auto own = device::kx_fingerprint(identity->get().keys);
  ASSERT_TRUE(own.has_value());
  struct Case {
    SigninOutcome outcome;
    SigninOutcome expected;
  };
  // As long as a SHA-256 written in hex, so it differs from the device's fingerprint in value and
  // not in form.
  const std::string another(64, 'a');
  // The first row alone changes: its fingerprint equals the device's own, and the outcome gains
  // DeviceNotMatched while fingerprint and flag stay. An absent fingerprint is no match, and a
  // SigninFailure passes through even when its problem is DeviceKxConflict.
  const std::vector<Case> cases = {
      {KeyExchangeConflict{*own, false}, KeyExchangeConflict{*own, false, SigninProblem::DeviceNotMatched}},
      {KeyExchangeConflict{another, true}, KeyExchangeConflict{another, true}},
      {KeyExchangeConflict{std::nullopt, false}, KeyExchangeConflict{std::nullopt, false}},
      {SigninFailure{SigninProblem::DeviceKxConflict, false, false},
       SigninFailure{SigninProblem::DeviceKxConflict, false, false}},
      {SigninSuccess{}, SigninSuccess{}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(classify_kx_conflict(test.outcome, *manager), test.expected);
  }
}

}  // namespace
}  // namespace vorn::desktop::signin
