/*
 * Fixes the exact text forms that the records rely on: digests, ids, keys, nonces, decimal
 * numbers, UTF-8, length limits and time stamps. The functions are independent of each other and
 * keep no state, so the tests can run in any order. Most tables pair a good text with near misses
 * that differ in one character, one byte of length or one bit. For keys and nonces a value must
 * have a single accepted spelling, so texts that would decode to the same bytes are refused as
 * well.
 */
#include "records/forms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

using namespace std::chrono;

// Each text goes through three checks, so a row also shows that a text good for one form is not
// taken for another.
TEST(RecordForms, hex_uuid_and_device_id_forms) {
  struct Case {
    std::string text;
    bool sha256, uuid, device_id;
  };
  const std::string hex64(64, 'a');
  // In the UUID rows the version digit is at index 14 and must be 4, and the variant digit is at
  // index 19, where 8 and b pass and c does not.
  const Case cases[] = {
      {hex64, true, false, false},
      {std::string(63, 'a'), false, false, false},
      {std::string(65, 'a'), false, false, false},
      {std::string(63, 'a') + "A", false, false, false},  // upper-case digit
      {std::string(63, 'a') + "g", false, false, false},
      {"0123abcd-ef01-4abc-8def-0123456789ab", false, true, false},
      {"0123abcd-ef01-4abc-bdef-0123456789ab", false, true, false},
      {"0123ABCD-ef01-4abc-8def-0123456789ab", false, false, false},  // upper case
      {"0123abcd-ef01-5abc-8def-0123456789ab", false, false, false},  // version 5
      {"0123abcd-ef01-4abc-cdef-0123456789ab", false, false, false},  // variant c
      {"0123abcd-ef01-4abc-8def-0123456789a", false, false, false},   // 35 bytes
      {"0123abcdxef01-4abc-8def-0123456789ab", false, false, false},  // no hyphen at 8
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, false, true},
      {"ABCDEFGHIJKLMNOPQRSTUV2345", false, false, true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY1", false, false, false},   // "1"
      {"ABCDEFGHIJKLMNOPQRSTUVWXY8", false, false, false},   // "8"
      {"aBCDEFGHIJKLMNOPQRSTUVWXYZ", false, false, false},   // lower case
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", false, false, false},    // 25
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZA", false, false, false},  // 27
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sha256_text(c.text), c.sha256) << c.text;
    EXPECT_EQ(is_uuid_v4_text(c.text), c.uuid) << c.text;
    EXPECT_EQ(is_device_id_text(c.text), c.device_id) << c.text;
  }
  // A commit text has 40 characters; one fewer and one more are both refused.
  EXPECT_TRUE(is_commit_text(std::string(40, '7')));
  EXPECT_FALSE(is_commit_text(std::string(39, '7')));
  EXPECT_FALSE(is_commit_text(std::string(41, '7')));
}

TEST(RecordForms, public_keys_are_canonical_padded_base64_of_32_bytes) {
  std::array<std::uint8_t, 32> bytes{};
  // The values run from 1 to 31 * 7 + 1 = 218, so nothing wraps and no two bytes are equal, which
  // makes a misplaced byte visible.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Known encoding of those bytes (standard alphabet).
  const std::string good = "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=";
  const auto decoded = decode_public_key(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);

  // The good text ends in o, value 40 or 101000, whose two low bits are unused. Changing it to p,
  // 101001, leaves the 32 bytes alone and sets a spare bit, so a lenient decoder would take both
  // texts for the same key.
  const std::string bad[] = {
      good.substr(0, 43),                          // without its padding
      "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09p=",  // stray bits in the second-last character
      good + "=",                                   // 45 characters
      "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o",   // 43 characters
      "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM0-o=",  // URL-safe character
      "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09==",  // 31 bytes
      "",
  };
  for (const auto& text : bad) EXPECT_FALSE(decode_public_key(text)) << text;
}

TEST(RecordForms, nonce_is_url_safe_base64_of_32_bytes_that_encodes_back) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xff - i * 3);
  const auto nonce = encode_nonce(bytes);
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters, and the padding is
  // left off.
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_EQ(nonce.find_first_of("+/="), std::string::npos);
  ASSERT_TRUE(decode_nonce(nonce));
  EXPECT_EQ(*decode_nonce(nonce), bytes);

  std::string stray = nonce;
  // The last two bytes here are a5 and a2, so the nonce ends in I, value 8 or 001000. The next
  // letter, J, is 001001 and differs in a spare bit only.
  stray.back() = stray.back() == 'A' ? 'B' : static_cast<char>(stray.back() + 1);  // sets unused low bits
  // Plus belongs to the standard alphabet and the dot to neither, and 42 characters hold just 252
  // bits.
  const std::string bad[] = {nonce + "=", stray, nonce.substr(0, 42), std::string(43, '+'), std::string(43, '.')};
  for (const auto& text : bad) EXPECT_FALSE(decode_nonce(text)) << text;
}

TEST(RecordForms, decimal_texts_and_comparison) {
  EXPECT_EQ(decimal_text(0), "0");
  EXPECT_EQ(decimal_text(18446744073709551615ull), "18446744073709551615");
  struct Case {
    std::string_view text;
    std::uint64_t value;
    bool equal;
  };
  // The text must be the one spelling that decimal_text gives, not merely parse to the number, so
  // a leading zero, a sign or a blank is refused.
  const Case cases[] = {{"16", 16, true}, {"016", 16, false}, {"+16", 16, false}, {" 16", 16, false},
                        {"16 ", 16, false}, {"0", 0, true},   {"00", 0, false},   {"", 0, false}};
  for (const auto& c : cases) EXPECT_EQ(is_decimal_text_of(c.text, c.value), c.equal) << c.text;

  EXPECT_TRUE(equal_without_early_exit("abc", "abc"));
  EXPECT_FALSE(equal_without_early_exit("abc", "abd"));
  // Texts of different length are unequal even when one is the beginning of the other.
  EXPECT_FALSE(equal_without_early_exit("abc", "abcd"));
}

TEST(RecordForms, utf8_validation) {
  // The bytes c0 af are an overlong spelling of the slash. The last row passes its length of 3,
  // since a string built from the bare literal would end at the zero byte; a zero byte inside the
  // text is valid.
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},          {"caf\xc3\xa9", true},        {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},          {"\xc0\xaf", false},          {"\xed\xa0\x80", false},  // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},          {std::string("a\0b", 3), true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_utf8(text), ok) << text;
}

// A record holds 1 to 16 * 1024 = 16384 bytes, and the argument limit is 1024 * 1024 = 1048576;
// both upper bounds are inclusive.
TEST(RecordForms, record_length_bounds) {
  EXPECT_TRUE(check_record_length(std::string(16384, 'x')));
  const auto too_long = check_record_length(std::string(16385, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "runtime record must contain at most 16 KiB");
  EXPECT_FALSE(check_record_length(""));
  EXPECT_TRUE(within_argument_limit(std::string(1048576, 'x')));
  EXPECT_FALSE(within_argument_limit(std::string(1048577, 'x')));
}

TEST(RecordForms, started_at_has_a_fraction_only_when_not_zero) {
  const sys_days day = 2031y / July / 4;
  const auto at = day + 9h + 5min + 3s;
  struct Case {
    sys_time<nanoseconds> when;
    std::string_view text;
  };
  // The fraction is nine digits with trailing zeros dropped: 1234500 ns is 001234500 and becomes
  // .0012345. The 1969 row lies 0.75 s before the epoch, so the seconds must be rounded down to -1
  // with .25 left over; rounding towards zero would give the wrong second. The 2262 row is close
  // to the end of a 64-bit nanosecond count, which runs out later that day.
  const Case cases[] = {
      {at, "2031-07-04T09:05:03Z"},
      {at + 500ms, "2031-07-04T09:05:03.5Z"},
      {at + 1234500ns, "2031-07-04T09:05:03.0012345Z"},
      {at + 1ns, "2031-07-04T09:05:03.000000001Z"},
      {sys_days{1970y / January / 1}, "1970-01-01T00:00:00Z"},
      {sys_days{2262y / April / 11}, "2262-04-11T00:00:00Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms, "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_started_at(c.when), std::string(c.text));
}

}  // namespace
}  // namespace vorn::records
