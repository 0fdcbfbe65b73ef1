#include <gtest/gtest.h>

#include "settings/text.hpp"

namespace vorn::desktop::text {
namespace {

TEST(Text, accepts_only_well_formed_utf8) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xc0\xaf", false},                             // overlong "/"
      {"\xe0\x80\xaf", false},                         // overlong, three bytes
      {"\xed\xa0\x80", false},                         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xe2\x82", false},                             // cut short
      {"\x80", false},                                 // lone continuation
      {"\xff", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

TEST(Text, trims_unicode_white_space_only) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f a", "a"},
      {"\xe2\x80\x83" "a" "\xe3\x80\x80", "a"},  // em space, ideographic space
      {"\xc2\x85" "a" "\xc2\xa0", "a"},          // next line, no-break space
      {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},  // zero-width space is no white space
      {"   ", ""},
      {" \xff ", "\xff"},                        // invalid bytes count as text
  };
  for (const auto& [input, trimmed] : cases) EXPECT_EQ(trim_white_space(input), trimmed) << testing::PrintToString(input);
  EXPECT_TRUE(is_blank("\xe2\x80\xa8\xe2\x80\xa9"));  // line and paragraph separators
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));
}

TEST(Text, replaces_invalid_sequences_for_display) {
  EXPECT_EQ(lossy_utf8("/home/\xff/x"), "/home/\xef\xbf\xbd/x");
  EXPECT_EQ(lossy_utf8("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xe2\x82"), "a\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace vorn::desktop::text
