#include "home/repair_names.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "runtime_error/diagnostics.hpp"

using namespace vorn;

TEST(RepairNames, ClassesAndKnownEntries) {
  const struct {
    std::string_view name;
    int klass;
    bool known;
  } cases[] = {
      {"profiles", 0, true}, {"PROFILES", 0, true}, {"Logs", 1, true},      {"cache", 1, true},
      {"vorn.db", 2, true},  {"VORND.LOG", 2, true}, {"notes.txt", 2, false}, {"local", 2, false},
      {"vornd.token", 2, false}, {"\xff", 2, false},  {"profile", 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home::home_entry_class(c.name), c.klass) << c.name;
    EXPECT_EQ(home::is_known_home_entry(c.name), c.known) << c.name;
  }
  EXPECT_EQ(home::known_top_folder("BrowSers"), "browsers");
  EXPECT_EQ(home::known_top_folder("vorn.db"), std::nullopt);
}

TEST(RepairNames, ProfileUserData) {
  const struct {
    std::string_view path;
    bool inside;
  } cases[] = {
      {"/h/Vorn/profiles/p1/user-data/x", true},
      {"/h/Vorn/Profiles/p1/USER-DATA/x/y", true},
      {"/h/Vorn/profiles/p1/user-data", false},
      {"/h/Vorn/profiles/p1/other/x", false},
      {"/h/Vornx/profiles/p1/user-data/x", false},
      {"/h/vorn/profiles/p1/user-data/x", false},  // the home itself is compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(home::in_profile_user_data("/h/Vorn", c.path), c.inside) << c.path;
}

TEST(RepairNames, RepairErrorReasons) {
  const struct {
    runtime::IoError cause;
    std::string expected;
  } cases[] = {
      {runtime::IoError(platform::OsError{EACCES}),
       "class=runtime.home_repair_failed reason=repair_denied os=13 kind=PermissionDenied"},
      {runtime::IoError(runtime::ErrorKind::InvalidData, std::string("repair target changed")),
       "class=runtime.home_repair_failed reason=repair_changed kind=PermissionDenied"},
      {runtime::IoError(platform::OsError{EIO}),
       "class=runtime.home_repair_failed reason=repair_failed os=5 kind=PermissionDenied"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::format_diagnostics(home::repair_error(c.cause, "/h/Vorn")), c.expected);
}
