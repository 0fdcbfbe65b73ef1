/*
 * Checks two views of absolute and relative paths under the posix and windows grammars. The
 * comparison splits paths into a prefix and names and forgives differences such as doubled or
 * trailing separators, while the binding rule accepts a path only in one strict spelling. Tables
 * pass the grammar explicitly, so both can be tested on one host; calls without a style use the
 * grammar of the host.
 */
#include "records/path_equality.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

struct SamePathCase {
  std::string_view a, b;
  bool same;
};

// Compares each pair in both directions, so a rule that looks at one side alone, for instance at a
// leading "." or a prefix, is caught without a second row.
void expect_same_path(PathStyle style, std::initializer_list<SamePathCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b, style), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_path(c.b, c.a, style), c.same) << c.b << " " << c.a;
  }
}

TEST(PathEquality, posix_same_path_compares_components) {
  // Comparison is purely on the text: repeated separators and inner "." components drop out, but
  // ".." stays as a name, so "/home/../user" is not "/user". Names are compared with their case.
  expect_same_path(PathStyle::posix, {
      {"/home/user", "/home/user", true},
      {"/home//user/", "/home/user", true},
      {"//home/user//", "/home/user", true},
      {"/", "//", true},
      {"/home/./user", "/home/user", true},     // "." adds nothing inside a path
      {"/home/user/.", "/home/user", true},
      {"./home", "home", false},                // ... but leads a relative one
      {"./home", "./home", true},
      {"a/./b", "a/b", true},
      {"/home/../user", "/user", false},        // ".." is never resolved
      {"/home/..", "/home/..", true},
      {"/home/User", "/home/user", false},
      {"/home/user", "home/user", false},
      {"/home/user", "/home/user/x", false},
      {"/home/a\\b", "/home/a/b", false},       // a backslash is part of a name
      {"C:/x", "c:/x", false},                  // no drive letters here
      {"", "", true},
  });
  EXPECT_TRUE(same_path("/home/./user", "/home/user"));  // the host grammar
}

TEST(PathEquality, windows_same_path_compares_components) {
  // Case is ignored for the drive letter alone; server, share, device and file names must match
  // exactly. A plain path accepts both slashes and drops an inner ".", whereas a verbatim one
  // takes both literally. A share with and without a trailing backslash is the same path, but
  // "C:a" and "C:\a" differ, because the first has no root.
  expect_same_path(PathStyle::windows, {
      {R"(C:\a\b)", R"(C:/a//b/)", true},
      {R"(c:\x)", R"(C:\x)", true},             // drive letters in either case
      {R"(D:\X)", R"(D:\x)", false},            // names byte for byte
      {R"(C:\a)", R"(\\?\C:\a)", false},        // verbatim never equals plain
      {R"(\\?\c:\a)", R"(\\?\C:\a)", true},
      {R"(C:\a\..\b)", R"(C:\b)", false},       // ".." is never resolved
      {R"(C:\a\.\b)", R"(C:\a\b)", true},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)", false},  // "." counts in a verbatim path
      {R"(\\?\C:\a/b)", R"(\\?\C:\a\b)", false},    // "/" is no separator there
      {R"(.\a)", R"(a)", false},
      {R"(C:.\a)", R"(C:a)", false},
      {R"(C:\a)", R"(C:a)", false},             // rooted and drive-relative
      {R"(C:\a)", R"(D:\a)", false},
      {R"(\\srv\share\x)", R"(//srv/share/x/)", true},
      {R"(\\srv\share)", R"(\\srv\share\)", true},  // a share implies its root
      {R"(\\srv\share\x)", R"(\\SRV\share\x)", false},
      {R"(\\srv\share\x)", R"(\\?\UNC\srv\share\x)", false},
      {R"(\\?\UNC\srv\share\x)", R"(\\?\UNC\srv\share\x\)", true},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)", true},
      {R"(\\.\pipe\x)", R"(\\.\PIPE\x)", false},
      {R"(\a\b)", R"(/a/b)", true},
      {R"(\a)", R"(C:\a)", false},
  });
}

TEST(PathEquality, windows_components_keep_the_prefix_as_written) {
  // The prefix text keeps "c:" in lower case although same_path treats both cases as equal, so any
  // folding belongs to the comparison and not to the split. The names count leaves out the prefix:
  // "c:\x\y" has 2, while "\\.\COM1" is all prefix and has 0. A verbatim share keeps server and
  // share inside its prefix.
  const struct {
    std::string_view path;
    PathPrefix prefix;
    std::string_view text;
    bool separator;
    std::size_t names;
  } cases[] = {
      {R"(c:\x\y)", PathPrefix::disk, "c:", true, 2},
      {R"(C:)", PathPrefix::disk, "C:", false, 0},
      {R"(\\?\C:\x)", PathPrefix::verbatim_disk, R"(\\?\C:)", true, 1},
      {R"(\\?\UNC\srv\share\x)", PathPrefix::verbatim_unc, R"(\\?\UNC\srv\share)", true, 1},
      {R"(\\?\Volume{1}\x)", PathPrefix::verbatim, R"(\\?\Volume{1})", true, 1},
      {R"(\\.\COM1)", PathPrefix::device, R"(\\.\COM1)", false, 0},
      {R"(\\srv\share\x)", PathPrefix::unc, R"(\\srv\share)", true, 1},
      {R"(\\srv)", PathPrefix::none, "", true, 1},  // no share: a root and a name
      {R"(x\y)", PathPrefix::none, "", false, 2},
  };
  for (const auto& c : cases) {
    const PathComponents parts = path_components(c.path, PathStyle::windows);
    EXPECT_EQ(parts.prefix, c.prefix) << c.path;
    EXPECT_EQ(parts.prefix_text, c.text) << c.path;
    EXPECT_EQ(parts.separator_after_prefix, c.separator) << c.path;
    EXPECT_EQ(parts.names.size(), c.names) << c.path;
  }
}

TEST(PathEquality, posix_binding_path_rule) {
  // Stricter than same_path: "/home//u" equals "/home/u" there but is refused here. The limit
  // includes the leading slash, so 4095 letters make 4096 bytes and pass, and one more fails. The
  // last row gives its length of 4 because a string built from the bare literal would end at the
  // null byte and test "/a" instead.
  const std::pair<std::string, bool> cases[] = {
      {"/", true},  // the root alone
      {"/home/u/.local/share/Vorn", true},
      {"/home/.hidden", true},
      {"/home/a\\b", true},  // a backslash is part of a name
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"", false},
      {"home/u", false},
      {"//home", false},
      {"/home//u", false},
      {"/home/u/", false},
      {"/home/./u", false},
      {"/home/.", false},
      {"/home/../u", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(parse_binding_path(path, PathStyle::posix), ok) << path;
  EXPECT_TRUE(parse_binding_path("/"));  // the host grammar
}

TEST(PathEquality, windows_binding_path_rule) {
  // A path needs a prefix and a root, so drive-relative and merely rooted paths fail. The
  // backslash after a drive is that root and may end the path, while one after a name may not.
  // Verbatim prefixes bring no exemption from the ban on "." components, and a prefix has to be
  // complete, which "\\?\UNC\srv" without a share is not.
  const std::pair<std::string, bool> cases[] = {
      {R"(C:\Users\u\AppData\Local\Vorn)", true},
      {R"(C:\)", true},  // a bare drive root
      {R"(c:\x)", true},
      {R"(\\?\C:\Users\u)", true},  // a verbatim drive path
      {R"(\\?\UNC\srv\share\x)", true},
      {R"(\\srv\share\x)", true},
      {R"(\\.\pipe\x)", true},
      {R"(C:/Users/u)", false},  // forward slashes
      {R"(C:\Users/u)", false},
      {R"(//srv/share)", false},
      {R"(C:\Users\u\)", false},  // a trailing backslash
      {R"(C:\Users\\u)", false},
      {R"(C:\Users\.\u)", false},  // a "." component
      {R"(\\?\C:\Users\.\u)", false},
      {R"(C:\Users\..\u)", false},
      {R"(C:Users)", false},  // drive-relative
      {R"(\Users\u)", false},
      {R"(Users\u)", false},
      {R"(\\?\)", false},  // prefixes that name nothing
      {R"(\\.\)", false},
      {R"(\\?\UNC\srv)", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(parse_binding_path(path, PathStyle::windows), ok) << path;
}

}  // namespace
}  // namespace vorn::sdk
