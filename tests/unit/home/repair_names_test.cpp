/*
 * Pins down the naming rules that home repair rests on, as tables of input and expected answer.
 * They cover how a top-level name is classed, whether a path lies inside a profile's user data,
 * and how the cause of a failed repair becomes the diagnostic reported. Names below the home match
 * without regard to ASCII case.
 */
#include "home/repair_names.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "runtime_error/diagnostics.hpp"

using namespace vorn;

TEST(RepairNames, ClassesAndKnownEntries) {
  using enum home::HomeEntryClass;
  // Class and known are separate answers: "vorn.db" is known although its class is other. Bytes
  // that are not valid UTF-8 match nothing, even after a known name.
  const struct {
    std::string_view name;
    home::HomeEntryClass klass;
    bool known;
  } cases[] = {
      {"profiles", profiles, true},      {"PROFILES", profiles, true},     {"Profiles", profiles, true},
      {"browsers", known_folder, true},  {"assets", known_folder, true},   {"extensions", known_folder, true},
      {"identities", known_folder, true}, {"cache", known_folder, true},   {"logs", known_folder, true},
      {"Logs", known_folder, true},      {"BROWSERS", known_folder, true}, {"vorn.db", other, true},
      {"VORND.LOG", other, true},        {"notes.txt", other, false},      {"local", other, false},
      {"vornd.token", other, false},     {"profile", other, false},        {"log", other, false},
      {"device", other, false},          {"\xff", other, false},           {"logs\xff", other, false},
      {"caché", other, false},           {"", other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home::classify_home_entry(c.name), c.klass) << c.name;
    EXPECT_EQ(home::is_known_home_entry(c.name), c.known) << c.name;
  }
  // The answer is the lower-case spelling, not the one passed in. A known file such as "vorn.db"
  // is no folder and gives nullopt.
  EXPECT_EQ(home::known_top_folder("BrowSers"), "browsers");
  EXPECT_EQ(home::known_top_folder("vorn.db"), std::nullopt);
}

TEST(RepairNames, ProfileUserData) {
  // Only paths below user-data count, not user-data itself. The home must match as a whole
  // component, so "/h/Vornx" is outside "/h/Vorn".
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
  // The cause picks the reason, and its OS code is carried along when it has one. The reported
  // kind is PermissionDenied each time, even for an InvalidData cause.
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
