/*
 * Pins which strings count as canonical absolute paths under the Windows and the POSIX grammar,
 * and which last component is cut from a path. Each grammar has a table of paths with the expected
 * verdict, run through one loop and followed by a single last_path_component check. The style is
 * passed in explicitly, so both grammars are exercised on one host; the last test fixes which of
 * them the host constant selects.
 */
#include "records/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

TEST(RecordPaths, windows_drive_paths_must_be_absolute_and_canonical) {
  // The row built with length 6 keeps its embedded NUL; without the length the constructor would
  // stop there and test `C:\a`, a plain path of the same shape as the accepted `c:\x`.
  const std::pair<std::string, bool> cases[] = {
      {R"(C:\Vorn\runtime\runtime-manifest.json)", true},
      {R"(c:\x)", true},
      {R"(\\?\C:\Vorn\home)", true},
      {R"(C:/Vorn/home)", false},         // forward slashes
      {R"(C:\Vorn/home)", false},         // mixed separators
      {R"(C:\Vorn\\home)", false},        // doubled separator
      {R"(C:\Vorn\home\)", false},        // trailing separator
      {R"(C:\)", false},                  // bare drive root
      {R"(C:)", false},
      {R"(C:home)", false},               // drive-relative
      {R"(C:\Vorn\.\home)", false},
      {R"(C:\Vorn\..\home)", false},
      {R"(\\server\share\home)", false},  // network share
      {R"(\\?\UNC\server\share\home)", false},
      {R"(\\.\C:\home)", false},          // device namespace
      {R"(\\?\C:\a/b)", false},
      {R"(1:\home)", false},
      {R"(\Vorn\home)", false},
      {"/home/user", false},
      {std::string("C:\\a\0b", 6), false},
      {"", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_canonical_absolute_path(path, PathStyle::windows), ok) << path;
  EXPECT_EQ(last_path_component(R"(C:\Vorn\runtime-manifest.json)", PathStyle::windows), "runtime-manifest.json");
}

TEST(RecordPaths, posix_paths_must_be_absolute_and_canonical) {
  // Length 9 counts the NUL and the `b` after it: seven bytes of `/home/a` plus two. The byte 0xFF
  // occurs nowhere in UTF-8, while 0xC3 0xA9 is one valid two-byte character.
  const std::pair<std::string, bool> cases[] = {
      {"/home/user/.local/share/Vorn", true},
      {"/opt/vorn/runtime-manifest.json", true},
      {"/a", true},
      {"/caf\xc3\xa9", true},
      {"/", false},                       // root names no component
      {"home/user", false},               // relative
      {"//home/user", false},
      {"/home//user", false},
      {"/home/user/", false},
      {"/home/./user", false},
      {"/home/../user", false},
      {"/home/..", false},
      {"/home/.hidden", true},            // a dot-name is a plain name
      {"/home/\xff", false},              // not UTF-8
      {std::string("/home/a\0b", 9), false},
      {R"(C:\Vorn)", false},
      {"", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_canonical_absolute_path(path, PathStyle::posix), ok) << path;
  EXPECT_EQ(last_path_component("/opt/vorn/runtime-manifest.json", PathStyle::posix), "runtime-manifest.json");
}

TEST(RecordPaths, host_grammar_is_posix_on_this_build) { EXPECT_EQ(kHostPathStyle, PathStyle::posix); }

}  // namespace
}  // namespace vorn::records
