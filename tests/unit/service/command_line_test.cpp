/*
 * Runs three quoting helpers over tables that pair a raw argument with the exact text expected
 * back. The systemd and task helpers add quotes only when the text calls for them, while the
 * service helper adds them every time. That one can also refuse its input, so its result is
 * unwrapped before the comparison.
 */
#include "service/command_line.hpp"

#include <gtest/gtest.h>

namespace vorn::service {
namespace {

TEST(CommandLine, unit_arguments_are_quoted_and_escaped_for_systemd) {
  // Percent and dollar signs are doubled even where no quotes are added. A blank, tab, quote or
  // backslash brings the quotes in, and empty text stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/vorn/runtime/1.2.3/vornd", "/opt/vorn/runtime/1.2.3/vornd"},
      {"/srv/vorn home/50%", R"("/srv/vorn home/50%%")"},
      {"/srv/100%$HOME", "/srv/100%%$$HOME"},
      {"/srv/a\"b", R"("/srv/a\"b")"},
      {"/srv/a\\b", R"("/srv/a\\b")"},
      {"/srv/it's", R"("/srv/it's")"},
      {"/srv/tab\there", "\"/srv/tab\there\""},
      {"", ""},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quote_unit_argument(text), quoted);
  }
}

TEST(CommandLine, windows_service_paths_are_always_quoted) {
  // Backslashes are doubled only in front of a quote: the two before the inner quote become four,
  // plus one that escapes it, while the one after C: stays single.
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Program Files\Vorn\vornd.exe)", R"("C:\Program Files\Vorn\vornd.exe")"},
      {R"(C:\Users\u\Vorn\)", R"("C:\Users\u\Vorn\\")"},
      {R"(C:\a\\"b)", R"("C:\a\\\\\"b")"},
      {"", R"("")"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quote_service_argument(text).value_or("(failed)"), quoted);
  }
  // The length of 6 keeps the NUL and the b in the view; without it the text would end after four
  // characters and be accepted.
  const auto nul = quote_service_argument(std::string_view("C:\\a\0b", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), runtime::ErrorKind::InvalidData);
  EXPECT_EQ(*nul.error().message(), "invalid Windows runtime service");
}

TEST(CommandLine, windows_task_arguments_are_quoted_only_when_needed) {
  const std::pair<const char*, const char*> cases[] = {
      {"--home", "--home"},
      {R"(C:\Users\u\Vorn)", R"(C:\Users\u\Vorn)"},
      {R"(C:\Users\u\Vorn\)", R"(C:\Users\u\Vorn\)"},
      {R"(C:\Users\a b\Vorn\)", R"("C:\Users\a b\Vorn\\")"},
      {R"(C:\a"b)", R"("C:\a\"b")"},
      {"C:\\a\xC2\xA0" "b", "\"C:\\a\xC2\xA0" "b\""},           // U+00A0
      {"C:\\a\xE2\x80\x85" "b", "\"C:\\a\xE2\x80\x85" "b\""},   // U+2005
      {"C:\\a\xE3\x80\x80" "b", "\"C:\\a\xE3\x80\x80" "b\""},   // U+3000
      {"C:\\a\xE2\x80\x8B" "b", "C:\\a\xE2\x80\x8B" "b"},       // U+200B is no white space
      {"", R"("")"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quote_task_argument(text), quoted);
  }
}

}  // namespace
}  // namespace vorn::service
