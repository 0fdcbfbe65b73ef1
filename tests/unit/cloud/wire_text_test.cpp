/*
 * Pins down the text rules for wire values with tables of accepted and refused samples, most of
 * which differ from a good value in a single respect. The rules are plain predicates over a
 * string_view, run through one loop; matches_pattern is tested apart because it can also fail on
 * the pattern itself. The final test moves on to the validate functions, which hand back a
 * SecretText, and follows their buffers by address, capacity and content through the release log.
 */
#include "cloud/wire_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release_log.hpp"
#include "wire_keys.hpp"

namespace vorn::desktop::cloud {
namespace {

using test::kKey44;
using test::kSecret43;

struct Case {
  std::string text;
  bool accepted;
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Failures do not stop the loop, so one run reports every row that disagrees with the rule.
void expect_rule(bool (*rule)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(rule(c.text), c.accepted) << "\"" << c.text << "\"";
}

TEST(WireText, uuid_v4_is_lower_case_version_4_variant_8_to_b) {
  // After the good value, the rows change one thing at a time: letter case, the version digit 4 to
  // 1, the variant digit a to c, and a trailing line feed.
  expect_rule(is_uuid_v4, {
      {"0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3", true},
      {"0F8E2C4A-1B3D-4E5F-A6B7-C8D9E0F1A2B3", false},
      {"0f8e2c4a-1b3d-1e5f-a6b7-c8d9e0f1a2b3", false},
      {"0f8e2c4a-1b3d-4e5f-c6b7-c8d9e0f1a2b3", false},
      {"0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3\n", false},
  });
}

TEST(WireText, base32_id_is_26_of_upper_case_and_2_to_7) {
  const std::string id = "ABCDEFGHIJKLMNOPQRSTUVWXY2";
  // The digits 0, 1 and 8 lie outside the alphabet. The last two rows have 25 and 27 characters,
  // one on each side of the required length.
  expect_rule(is_base32_id, {
      {id, true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY1", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY8", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY0", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYa", false},
      {id.substr(0, 25), false},
      {id + "A", false},
  });
}

TEST(WireText, hex64_is_64_lower_case_digits) {
  expect_rule(is_hex64, {{std::string(64, 'a'), true}, {std::string(64, 'A'), false}, {std::string(63, 'a'), false}});
}

TEST(WireText, user_code_is_two_groups_of_five_without_ambiguous_letters) {
  // I, O, 0 and 1 are each tried in the same position, so the row fails on that character alone.
  expect_rule(is_user_code, {
      {"ABCDE-FGH23", true},
      {"ABCDE-FGHI3", false},
      {"ABCDE-FGHO3", false},
      {"ABCDE-FGH03", false},
      {"ABCDE-FGH13", false},
      {"abcde-fgh23", false},
      {"ABCDE FGH23", false},
      {"ABCD-FGH2", false},
      {"ABCDE-FGH23\n", false},
  });
}

TEST(WireText, utc_timestamp_is_a_real_date_time_with_milliseconds_and_z_no_leap_second) {
  // 2024 is a leap year and 2023 is not, so 29 February passes only in the first. Second 60 and
  // hour 24 are refused even though some time formats allow them.
  expect_rule(is_utc_timestamp, {
      {"2024-02-29T12:00:00.000Z", true},
      {"2023-02-29T12:00:00.000Z", false},
      {"2024-06-30T23:59:60.000Z", false},
      {"2024-06-30T24:00:00.000Z", false},
      {"2024-02-29T12:00:00Z", false},
      {"2024-02-29T12:00:00.000+00:00", false},
      {"2024-02-29T12:00:00.000z", false},
      {"2024-02-29t12:00:00.000Z", false},
  });
}

TEST(WireText, display_name_counts_characters_and_refuses_edges_and_invisible_characters) {
  // One character in two bytes: 120 of them are 240 bytes and pass, 121 are refused, so the limit
  // counts characters and not bytes.
  const std::string e_acute = "\xC3\xA9";
  // Some literals are split before "Blue" because a hex escape takes in every hex digit that
  // follows, and `B` would become part of it.
  expect_rule(is_display_name, {
      {repeat(e_acute, 120), true},
      {repeat(e_acute, 121), false},
      {"Team  Blue", true},
      {"", false},
      {" Team", false},
      {"Team ", false},
      {"Team\tBlue", false},
      {"Team\nBlue", false},
      {"Team\xE2\x80\x8B" "Blue", false},  // zero-width space
      {"Team\xC2\xAD" "Blue", false},      // soft hyphen
      {"Team\xEF\xBB\xBF" "Blue", false},  // byte-order mark inside
      {"\xEF\xBB\xBF" "Team", false},
      {"\xC2\xA0Team", false},  // no-break space at an edge
      {"Team\xC2\xA0", false},
      {"Team\xC2\xA0" "Blue", true},
      {"Team\xFF", false},  // not UTF-8
  });
}

TEST(WireText, email_is_at_most_254_characters_and_ignores_case_by_unicode_folding) {
  const std::string domain = "@example.com";
  // The domain has 12 characters, so 242 letters reach exactly 254 and 243 letters go one over.
  expect_rule(is_email_address, {
      {std::string(254 - domain.size(), 'a') + domain, true},
      {std::string(255 - domain.size(), 'a') + domain, false},
      {"Ann.Lee@Example.COM", true},
      {"\xE2\x84\xAA" "ate@example.com", true},  // Kelvin sign for k
      {"\xC5\xBF" "am@example.com", true},       // long s for s
      {"ann@localhost", false},
      {".ann@example.com", false},
      {"ann..lee@example.com", false},
      {"ann@-example.com", false},
      {"ann@example-.com", false},
      {"ann@example.com\n", false},
  });
}

TEST(WireText, key44_and_secret43_keep_to_their_alphabet_padding_and_unused_bits) {
  std::string high_bits = kKey44;
  // 32 bytes are 256 bits, but 43 base64 characters carry 258, so the last two bits must be zero.
  // The last character `c` is 28 (011100); `d` is 29 (011101) and sets one of them.
  high_bits[42] = 'd';
  expect_rule(is_key44, {
      {kKey44, true},
      {kSecret43, false},
      {kSecret43 + "=", false},
      {kKey44.substr(0, 43), false},
      {high_bits, false},
      {kKey44 + "A", false},
  });
  std::string secret_high_bits = kSecret43;
  secret_high_bits[42] = 'd';
  expect_rule(is_secret43, {
      {kSecret43, true},
      {kKey44, false},
      {kKey44.substr(0, 43), false},  // "+" and "/"
      {secret_high_bits, false},
      {kSecret43.substr(0, 42), false},
  });
}

TEST(WireText, printable_text_is_1_to_64_bytes_of_printable_ascii) {
  // `~` is 0x7E, the last printable ASCII character; 0x7F and 0x80 just after it are refused. A
  // leading space is allowed here, unlike in a display name.
  expect_rule(is_printable_text, {
      {std::string(64, '~'), true},
      {" 0.3.21", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"0.3\x7F", false},
      {"0.3\x80", false},
      {"0.3\n", false},
  });
}

TEST(WireText, pattern_that_does_not_compile_reports_itself) {
  // A broken pattern comes back as an error, distinct from a plain false for text that does not
  // match.
  const auto broken = matches_pattern("abc", "(unclosed");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "native wire pattern");
  EXPECT_EQ(matches_pattern("abc", R"(\Aabc\z)"), true);
  // `\z` matches only at the very end, while `$` in Perl-style patterns may also match before a
  // final line feed.
  EXPECT_EQ(matches_pattern("abc\n", R"(\Aabc\z)"), false);
}

class WipedOnRefusal : public ::testing::Test {
 protected:
  test::ReleaseLog log_;
};

TEST_F(WipedOnRefusal, borrowed_and_owned_validators_return_the_text_unchanged_or_wipe_their_buffer) {
  const std::string uuid = "0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3";
  auto accepted = validate_uuid_v4(uuid);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->view(), uuid);
  // The accepted text still owns its buffer here, so nothing may have been released yet.
  EXPECT_TRUE(test::released().empty());

  // A borrowed argument is copied first; the refusal then releases that one copy, with zeros over
  // at least the 36 characters of the text.
  EXPECT_FALSE(validate_uuid_v4("0F8E2C4A-1B3D-4E5F-A6B7-C8D9E0F1A2B3"));
  ASSERT_EQ(test::released().size(), 1u);
  EXPECT_GE(test::released()[0].capacity, uuid.size());
  EXPECT_TRUE(test::released()[0].zeros);

  test::released().clear();
  EXPECT_FALSE(validate_printable_text(""));  // refused before any copy
  EXPECT_TRUE(test::released().empty());

  SecretText owned("2024-06-30T23:59:60.000Z");
  // Address and capacity are noted before the move, because `owned` no longer holds the buffer
  // afterwards. The address is later only compared, never read through.
  const unsigned char* owned_storage = owned.bytes().data();
  const std::size_t capacity = owned.bytes().capacity();
  // Emptied right before the call, so the single entry expected below can only come from the
  // refusal.
  test::released().clear();
  EXPECT_FALSE(validate_utc_timestamp(std::move(owned)));
  ASSERT_EQ(test::released().size(), 1u);  // the owned buffer itself, no copy
  EXPECT_EQ(test::released()[0].data, owned_storage);
  EXPECT_EQ(test::released()[0].capacity, capacity);
  EXPECT_TRUE(test::released()[0].zeros);

  SecretText name("Team Blue");
  const unsigned char* storage = name.bytes().data();
  auto kept = validate_display_name(std::move(name));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes().data(), storage);  // checked in place
  EXPECT_EQ(kept->view(), "Team Blue");
}

}  // namespace
}  // namespace vorn::desktop::cloud
