/*
 * Checks the text rules for names and paths: full Unicode upper case, single name components,
 * payload paths and the relative names of an engine folder. The payload rule applies the component
 * limits between slashes, while the engine folder rule is looser about device names.
 */
#include "records/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

TEST(RecordNames, full_upper_case_follows_unicode) {
  EXPECT_EQ(to_upper_full("lib/x.node"), "LIB/X.NODE");
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "e"
  // would otherwise become part of it.
  EXPECT_EQ(to_upper_full("stra\xc3\x9f" "e"), "STRASSE");  // one code point to two
  EXPECT_EQ(to_upper_full(""), "");
  // Text that is not valid UTF-8 gives no value, unlike the empty text, which gives an empty one.
  EXPECT_FALSE(to_upper_full("\xff"));
}

TEST(RecordNames, name_components_keep_the_windows_limits) {
  // A device name is refused in either case and also with an extension, as in "NUL.txt". The
  // number must be a single digit from 1 up, so "com0" and "com10" pass; a superscript digit
  // counts like a plain one, but two of them do not.
  const std::pair<std::string, bool> cases[] = {
      {"vorn_runtime_bridge.node", true},
      {"1.2.3", true},
      {"com10", true},
      {"com0", true},
      {"console.log", true},
      {"lpt", true},
      {"com1.dll", false},
      {"nul", false},
      {"NUL.txt", false},
      {"Aux", false},
      {"lpt9", false},
      {"com\xc2\xb9", false},  // COM and superscript one
      {"lpt\xc2\xb3.x", false},
      {"com\xc2\xb9\xc2\xb9", true},
      {"a b", false},
      {"trailing.", false},
      {"a:b", false},
      {"a\"b", false},
      {"a*b", false},
      {"a<b", false},
      {"a>b", false},
      {"a?b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a\x1f" "b", false},
      {".", false},
      {"..", false},
      {"", false},
      {".hidden", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_name_component(name), ok) << name;
}

TEST(RecordNames, payload_paths) {
  // "lib/nul" fails through its second component. The length limit is for the whole path: 240
  // passes and 241 does not.
  const std::pair<std::string, bool> cases[] = {
      {"vorn", true},
      {"lib/x.node", true},
      {"/lib/x.node", false},
      {"\\lib", false},
      {"lib//x.node", false},  // empty component
      {"lib/", false},         // trailing slash
      {"lib/./x", false},
      {"lib/../x", false},
      {"lib/nul", false},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_payload_path(path), ok) << path;
}

TEST(RecordNames, relative_names_of_an_engine_folder) {
  // Spaces, backslashes, control characters and a dot at the end of a component are refused in the
  // middle of a path as well as at its end, as "dir./x" shows. Letters outside ASCII are accepted.
  const std::pair<std::string, bool> cases[] = {
      {"chrome", true},
      {"locales/en-US.pak", true},
      {"nul", true},  // device names are no concern of this rule
      {"/chrome", false},
      {"\\chrome", false},
      {"dir/", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a b", false},
      {"dir./x", false},
      {"a:b", false},
      {"a/b.", false},
      {"a/ b", false},
      {"a\\b", false},
      {"a/b.c", true},
      {"Ångström/résumé.pak", true},
      {"a|b", false},
      {"a\tb", false},
      {std::string(240, 'x'), true},
      {std::string(241, 'x'), false},
      {"", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_relative_name(name), ok) << name;
}

}  // namespace
}  // namespace vorn::records
