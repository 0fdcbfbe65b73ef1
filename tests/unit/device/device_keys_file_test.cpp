// The device key record: its exact text, the reader's rules, the check's order and
// texts, keys.bin through the secret store, the duplicate and the fingerprint, with
// the Ed25519 and X25519 keys of the published test vectors.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/device_keys_file.hpp"
#include "file_facts.hpp"
#include "identity_fixture.hpp"
#include "secret_releases.hpp"

namespace vorn::desktop::device {
namespace {

using Bytes32 = std::array<unsigned char, 32>;

// Reads two hex digits per byte, so "9d" gives 157. The text must hold at least 64 digits: a
// shorter one makes std::stoi or substr throw while the constants below are initialised, before a
// test runs. Digits after the 64th are ignored.
Bytes32 from_hex(std::string_view hex) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032 section 7.1, test 1; RFC 7748 section 6.1, Alice.
const Bytes32 kSeed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The Ed25519 public key that belongs to kSeed. The record stores it as sign.x, and the comparison
// with sign_public() shows that the keys derive the same one.
const Bytes32 kSignPublic = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes32 kSecret = from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");

// The writer must match this byte for byte: two spaces of indent, this member order and no newline
// after the last brace. The replacements below also search for these exact pieces, so a change of
// layout here breaks their patterns.
constexpr std::string_view kGolden = R"({
  "v": 1,
  "sign": {
    "d": "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A",
    "x": "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"
  },
  "kx": {
    "d": "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",
    "x": "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo"
  },
  "created_at": "2024-01-02T03:04:05Z"
})";

// The four key texts of the golden record, and each in padded standard base64.
const std::array<std::string, 4> kUrlTexts = {
    "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",
    "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo"};
// Index i names the same value in both arrays. 32 bytes take 43 characters and one "=", and "_"
// becomes "/". The third value contains neither character, so its two forms differ only in the
// padding.
const std::array<std::string, 4> kStandardTexts = {
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
    "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="};

// from_raw takes the time, the Ed25519 seed and the X25519 secret, in that order. The seed and the
// secret have the same type, so swapping them would still compile.
DeviceKeys golden_keys() { return std::move(*DeviceKeys::from_raw("2024-01-02T03:04:05Z", kSeed, kSecret)); }

// Changes the first match only. A pattern that is not found is reported as a test failure and the
// text comes back unchanged, so a case cannot quietly test the unmodified record.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string golden_with(std::string_view from, std::string_view to) { return replaced(std::string(kGolden), from, to); }

// Compares both private halves, the signing public key and the time. The X25519 public key is not
// compared here; the fingerprint and the mismatch cases deal with the kx pair.
bool are_golden_keys(const DeviceKeys& keys) {
  return std::ranges::equal(keys.seed().bytes(), kSeed) && keys.sign_public() == kSignPublic &&
         std::ranges::equal(keys.kx_secret().bytes(), kSecret) && keys.created_at() == "2024-01-02T03:04:05Z";
}

// A well-formed public key of the right length that does not belong to kSeed. It gets past the
// decoding and the length rule, so only the comparison with the derived key can refuse it.
std::string other_sign_public() {
  Bytes32 seed{};
  seed.fill(7);
  return base64url_unpadded(DeviceKeys::from_raw("", seed, seed)->sign_public());
}

// The same for the kx pair. kx_public() returns a result that has to be dereferenced, unlike
// sign_public().
std::string other_kx_public() {
  Bytes32 secret{};
  secret.fill(9);
  return base64url_unpadded(*DeviceKeys::from_raw("", secret, secret)->kx_public());
}

TEST(DeviceKeysFile, writes_the_golden_record_and_reads_it_back) {
  const DeviceKeys keys = golden_keys();
  const auto file = device_keys_to_file(keys);
  ASSERT_TRUE(file) << file.error();
  const SecretText text = write_device_keys_file(*file);
  EXPECT_EQ(text.view(), kGolden);

  // Reading and checking are two steps: the reader only takes the text apart, and the check
  // decodes the values, compares the public keys and builds the DeviceKeys.
  const auto read = read_device_keys_file(text.view());
  ASSERT_TRUE(read) << read.error().text();
  const auto checked = check_device_keys(*read);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(are_golden_keys(*checked));
  // Fixed as a literal of 64 hex digits, so a change in how the fingerprint is computed shows up
  // even when writer and reader still agree with each other.
  EXPECT_EQ(kx_fingerprint(*checked), "300c9c9603b92a4b39ed3958bf9240114804db4fd373012c0ca47432d63425ae");
}

// Changes to the golden record, through the reader and the check.
TEST(DeviceKeysFile, reads_and_checks_each_change_of_the_record) {
  // kSame and kUnreadable are labels that the loop below interprets; kMismatch is the literal text
  // of the check. It is the same for both pairs and does not say which one failed.
  constexpr std::string_view kSame = "the same keys";
  constexpr std::string_view kUnreadable = "unreadable";
  constexpr std::string_view kMismatch = "device keys file is inconsistent (public key mismatch)";
  struct Case {
    std::string change;
    std::string text;
    std::string_view result;  // kSame, kUnreadable or the check's failure text
    // Set where the text goes on with the decoder's own detail after "("; then only the beginning
    // is compared.
    bool prefix = false;
  };
  std::vector<Case> cases;
  // Eight cases: each of the four values once in the URL alphabet with "=" added, once in standard
  // base64. Both spellings must give the same keys.
  for (std::size_t i = 0; i < kUrlTexts.size(); ++i) {
    cases.push_back({"padded " + kUrlTexts[i], golden_with(kUrlTexts[i], kUrlTexts[i] + "="), kSame});
    cases.push_back({"standard " + kStandardTexts[i], golden_with(kUrlTexts[i], kStandardTexts[i]), kSame});
  }
  // 31 bytes become 42 characters of valid base64, so the value decodes and is refused for its
  // length, not for its form.
  const std::string seed31 = base64url_unpadded(std::span(kSeed).first(31));
  const std::string another_seed = other_sign_public();
  // The split between the steps shows in the version: 2 is read and then refused by number, while
  // 256, -1, 1.0 and 1e0 already fail in the reader. The case with a foreign sign.x and a broken
  // kx.x fixes the order: the sign pair is compared before kx.x is decoded, so the mismatch is
  // what gets reported. Unknown members are ignored, but a repeated v is not.
  cases.insert(cases.end(), {
      {"sign.d of 31 bytes", golden_with(kUrlTexts[0], seed31), "device keys sign.d: expected 32 bytes, got 31"},
      {"kx.d empty", golden_with(kUrlTexts[2], ""), "device keys kx.d: expected 32 bytes, got 0"},
      {"kx.d not base64", golden_with(kUrlTexts[2], "!!!"), "device keys kx.d: not base64 (", true},
      {"v 2", golden_with("\"v\": 1", "\"v\": 2"), "unsupported device keys version 2"},
      {"v 256", golden_with("\"v\": 1", "\"v\": 256"), kUnreadable},
      {"v 1.0", golden_with("\"v\": 1", "\"v\": 1.0"), kUnreadable},
      {"v -1", golden_with("\"v\": 1", "\"v\": -1"), kUnreadable},
      {"v 1e0", golden_with("\"v\": 1", "\"v\": 1e0"), kUnreadable},
      {"a second v", golden_with("\"v\": 1", "\"v\": 1, \"v\": 1"), kUnreadable},
      {"no created_at", golden_with(",\n  \"created_at\": \"2024-01-02T03:04:05Z\"", ""), kUnreadable},
      {"no kx.x", golden_with(",\n    \"x\": \"" + kUrlTexts[3] + "\"", ""), kUnreadable},
      {"trailing x", std::string(kGolden) + "x", kUnreadable},
      {"trailing white space", std::string(kGolden) + " \n\t", kSame},
      {"an array", "[" + std::string(kGolden) + "]", kUnreadable},
      {"sign.x of another seed", golden_with(kUrlTexts[1], another_seed), kMismatch},
      {"sign.x of another seed, kx.x broken",
       replaced(golden_with(kUrlTexts[1], another_seed), kUrlTexts[3], "!!!"), kMismatch},
      {"kx.x broken", golden_with(kUrlTexts[3], "!!!"), "device keys kx.x: not base64 (", true},
      {"kx.x of another secret", golden_with(kUrlTexts[3], other_kx_public()), kMismatch},
      {"an extra note", golden_with("\"v\": 1", "\"v\": 1, \"note\": {\"any\": [1, null]}"), kSame},
      {"an extra note in a pair", golden_with("\"d\": ", "\"note\": 5, \"d\": "), kSame},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const auto file = read_device_keys_file(c.text);
    if (c.result == kUnreadable) {
      // Only the refusal counts here; the reader's own text is left open.
      EXPECT_FALSE(file);
      continue;
    }
    // An ASSERT leaves the whole test, so the cases after a failing one do not run. The trace
    // above names the case that stopped it.
    ASSERT_TRUE(file) << file.error().text();
    const auto keys = check_device_keys(*file);
    if (c.result == kSame) {
      ASSERT_TRUE(keys) << keys.error();
      EXPECT_TRUE(are_golden_keys(*keys));
    } else {
      ASSERT_FALSE(keys);
      if (c.prefix) {
        EXPECT_TRUE(keys.error().starts_with(c.result)) << keys.error();
      } else {
        EXPECT_EQ(keys.error(), c.result);
      }
    }
  }
}

// Only the one text of each value decodes: no "=" inside or beyond the padding, no
// stray bits after the last byte, no characters of the other alphabet mixed in.
TEST(DeviceKeysFile, decodes_each_value_from_its_one_text) {
  // 43 characters carry 258 bits for 256 bits of key, so the last two must be zero: a final "A" is
  // 0 and passes, "B" sets a stray bit and fails. Trailing "=" may be missing or surplus in the
  // URL alphabet, but a text with "/" needs exactly one. 41 characters cannot end on a whole byte;
  // 44 decode to 33 bytes and 46 to 34, which is a length failure instead.
  const struct {
    std::string text;
    std::optional<std::string_view> failure;  // none: the seed
  } cases[] = {
      {kUrlTexts[0], std::nullopt},
      {kUrlTexts[0] + "===", std::nullopt},
      {kStandardTexts[0], std::nullopt},
      {"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B", "device keys sign.d: not base64 ("},
      {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B=", "device keys sign.d: not base64 ("},
      {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", "device keys sign.d: not base64 ("},
      {"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A==", std::nullopt},
      {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A==", "device keys sign.d: not base64 ("},
      {"nWGxne_9WmC6hEr0kuwsxE=RJxWl7MmkZcDusAxyuf2A", "device keys sign.d: not base64 ("},
      {kUrlTexts[0].substr(0, 41), "device keys sign.d: not base64 ("},
      {kUrlTexts[0] + "A", "device keys sign.d: expected 32 bytes, got 33"},
      {"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2AAAA", "device keys sign.d: expected 32 bytes, got 34"},
      {"=", "device keys sign.d: expected 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = decode_key32(c.text, "sign.d");
    if (!c.failure) {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_TRUE(std::ranges::equal(bytes->bytes(), kSeed));
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_TRUE(bytes.error().starts_with(*c.failure)) << bytes.error();
    }
  }
}

// A failure text never shows the key text it refused.
TEST(DeviceKeysFile, refusals_name_offsets_not_characters) {
  // "#" belongs to neither alphabet, so the refusal is certain and the text has a character it
  // might be tempted to quote.
  const auto bytes = decode_key32("secret#text", "kx.d");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().find("secret"), std::string::npos) << bytes.error();
  EXPECT_EQ(bytes.error().find('#'), std::string::npos) << bytes.error();
}

using test::IdentityFiles;

// Folds three outcomes into one string: the failure text, "keys", or "absent" when the read
// succeeded but there was nothing to read.
std::string outcome_of(const DeviceKeysRead& read) {
  if (!read) return read.error();
  return *read ? "keys" : "absent";
}

// The steps share one keys.bin and each overwrites what the last one left, so the absent case has
// to come first.
TEST_F(IdentityFiles, reads_keys_bin_through_the_store) {
  EXPECT_EQ(outcome_of(read_device_keys(store(), protector())), "absent");

  // The store accepts any bytes, so the file itself is sound and only the record inside fails to
  // parse.
  ASSERT_TRUE(write_secret_store_file(store(), "keys.bin", bytes_of("{"), protector()));
  EXPECT_EQ(outcome_of(read_device_keys(store(), protector())), "device keys file is unreadable");

  // Written past the store to plant the scheme byte 2 after the eight-byte magic. The temporary
  // stream closes at the end of the statement, so the bytes are in the file before the read.
  std::ofstream(folder() / "keys.bin", std::ios::binary | std::ios::trunc) << "VORNSEC1\x02payload";
  EXPECT_EQ(outcome_of(read_device_keys(store(), protector())), "unknown protection scheme 2");

  ASSERT_TRUE(write_secret_store_file(store(), "keys.bin", bytes_of(kGolden), protector()));
  const auto keys = read_device_keys(store(), protector());
  // Must hold before the double dereference below: the outer one opens the result, the inner one
  // the optional keys.
  ASSERT_EQ(outcome_of(keys), "keys");
  EXPECT_TRUE(are_golden_keys(**keys));

  ASSERT_TRUE(write_secret_store_file(store(), "keys.bin", bytes_of(golden_with("\"v\": 1", "\"v\": 2")), protector()));
  EXPECT_EQ(outcome_of(read_device_keys(store(), protector())), "unsupported device keys version 2");
}

TEST(DeviceKeysFile, a_duplicate_outlives_its_original_and_both_are_wiped) {
  constexpr std::string_view kMessage = "a message to sign";
  const auto message = bytes_of(kMessage);
  // Both recorders are constructed before any key exists and are destroyed after the keys, as
  // locals go in reverse order, so they cover every release in this test.
  const vorn::test::ReleaseLog log;
  const vorn::test::ReleasedTexts texts;
  // Held in optionals so that reset() ends each lifetime at a chosen point.
  std::optional<DeviceKeys> original = golden_keys();
  std::optional<DeviceKeys> copy = *duplicate_device_keys(*original);
  // The intermediate record went through the wiping release.
  EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(kUrlTexts[0]));
  // Only the texts of the two private values, indexes 0 and 2, must be wiped; the public ones
  // carry no secret.
  EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(kUrlTexts[2]));

  // Taken while both objects live. After the resets these pointers serve only as keys to look up
  // in the log and must not be dereferenced.
  const std::array<const unsigned char*, 4> storage = {original->seed().data(), original->kx_secret().data(),
                                                       copy->seed().data(), copy->kx_secret().data()};
  // Shared storage would be wiped by original.reset() and leave the copy with dead keys.
  EXPECT_NE(storage[0], storage[2]);
  EXPECT_NE(storage[1], storage[3]);
  const auto before = original->sign(message);
  ASSERT_TRUE(before);
  original.reset();
  const auto after = copy->sign(message);
  ASSERT_TRUE(after);
  // Ed25519 signatures are deterministic, so the same seed and message must give identical bytes.
  EXPECT_EQ(*after, *before);
  EXPECT_TRUE(are_golden_keys(*copy));
  copy.reset();
  for (const unsigned char* data : storage) EXPECT_TRUE(vorn::test::ReleaseLog::wiped(data));
}

}  // namespace
}  // namespace vorn::desktop::device
