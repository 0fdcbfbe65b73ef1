/*
 * Opens homes and their leaf folders on the real file system and checks that each level is held by
 * a handle and that unprotected or redirected ones are refused. Most tests shape a fresh home with
 * modes, groups and links, call open_protected and compare the diagnostics text. The last one
 * keeps the result and rechecks it after the home has changed, which shows what the held handles
 * are for. The tests on the fixture need root.
 */
#include "protection/held_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "foreign_group.hpp"
#include "probe_runner.hpp"
#include "protection/record_files.hpp"
#include "runtime_error/diagnostics.hpp"
#include "runtime_home.hpp"

namespace vorn::protection {
namespace {

namespace fs = std::filesystem;

// Turns success into "ok", so one string comparison covers both outcomes and a failure prints the
// reason.
std::string diagnostics_of(const IoResult<HeldFolder>& held) {
  return held ? std::string("ok") : runtime::format_diagnostics(held.error());
}

class HeldFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip in SetUp covers every test of this fixture; the OpenFailureError test does not use
    // it and runs for any user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders a foreign group";
  }
  RuntimeHome home;
};

TEST_F(HeldFolders, holds_every_level_from_the_root_to_the_leaf) {
  const auto held = open_protected(home.text(), "local", false);
  ASSERT_TRUE(held) << diagnostics_of(held);
  EXPECT_EQ(held->home, home.text());
  EXPECT_EQ(held->folder_path(), home.local().string());
  // "/" and one handle per name down to the home.
  const auto names = std::distance(home.path().begin(), home.path().end());
  // A path iterates over its root as well: /a/b yields /, a and b, so three handles.
  EXPECT_EQ(held->chain.size(), static_cast<std::size_t>(names));
  // Descriptor numbers differ between two opens, so the identity of the file behind them is
  // compared. The leaf is held in handle, apart from the chain, whose last entry is the home.
  EXPECT_EQ(file_identity(held->handle).value(), file_identity(open_no_follow(home.local().string()).value()).value());
  EXPECT_EQ(file_identity(held->chain.back()).value(), file_identity(open_no_follow(home.text()).value()).value());

  const auto bare = open_protected(home.text(), std::nullopt, true);
  ASSERT_TRUE(bare) << diagnostics_of(bare);
  // Without a leaf, handle stands for the home itself and so names the same folder as the end of
  // the chain.
  EXPECT_FALSE(bare->leaf);
  EXPECT_EQ(file_identity(bare->handle).value(), file_identity(bare->chain.back()).value());
}

TEST_F(HeldFolders, refuses_homes_and_leaves_that_are_not_protected) {
  struct Case {
    const char* name;
    // It prepares the folders when called from the loop, not when the table is built, so the
    // change of one case is made just before its own open.
    std::function<std::string()> make;  // the home path to open
    std::optional<std::string> leaf;
    const char* diagnostics;
  };
  const fs::path real = home.temp() / "real";
  // The two links point to existing folders and are refused all the same. Mode 0705 opens the home
  // to others, while the cloud and local leaves are open only to a foreign group. A missing home
  // or leaf keeps its os=2, which is ENOENT, and a trailing slash is refused without a reason.
  const Case cases[] = {
      {"a symlinked level",
       [&] {
         fs::create_directory(real);
         ::mkdir((real / "home").c_str(), 0700);
         fs::create_symlink(real, home.temp() / "link");
         return (home.temp() / "link" / "home").string();
       },
       std::nullopt, "class=runtime.path_redirected reason=reparse_point kind=PermissionDenied"},
      {"a symlinked home",
       [&] {
         fs::create_symlink(home.path(), home.temp() / "home-link");
         return (home.temp() / "home-link").string();
       },
       std::nullopt, "class=runtime.path_redirected reason=reparse_point kind=PermissionDenied"},
      {"a 0705 home",
       [&] {
         ::chmod(home.path().c_str(), 0705);
         return home.text();
       },
       std::nullopt, "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied"},
      {"a cloud of 0770 with a foreign group",
       [&] {
         EXPECT_EQ(::chown((home.path() / "cloud").c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
         ::chmod((home.path() / "cloud").c_str(), 0770);
         return home.text();
       },
       "cloud", "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied"},
      {"a local of 0750 with a foreign group",
       [&] {
         EXPECT_EQ(::chown(home.local().c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
         ::chmod(home.local().c_str(), 0750);
         return home.text();
       },
       "local", "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied"},
      {"a file on the way",
       [&] {
         write_file(home.temp() / "file", "x");
         return (home.temp() / "file" / "home").string();
       },
       std::nullopt, "class=runtime.home_unprotected reason=wrong_object_type kind=PermissionDenied"},
      {"a missing home", [&] { return (home.temp() / "absent").string(); }, std::nullopt,
       "class=runtime.unknown os=2 kind=NotFound"},
      {"a missing leaf", [&] { return home.text(); }, "absent", "class=runtime.unknown os=2 kind=NotFound"},
      {"a path that is not canonical", [&] { return home.text() + "/"; }, std::nullopt,
       "class=runtime.unknown kind=PermissionDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the mode of the home is put back after a case. Links, files and group changes stay, so
    // each case needs names of its own.
    const std::string path = c.make();
    const auto held = open_protected(path, c.leaf, false);
    EXPECT_EQ(diagnostics_of(held), c.diagnostics);
    ::chmod(home.path().c_str(), 0700);
  }
}

TEST_F(HeldFolders, a_level_the_user_may_not_search_is_refused_after_four_attempts) {
  // Root's folder on the way: nobody may pass through it, and every attempt is refused.
  const fs::path locked = home.temp() / "locked";
  ::mkdir(locked.c_str(), 0700);
  ::mkdir((locked / "home").c_str(), 0700);
  Probe probe;
  // Root passes a 0700 folder whatever its mode says, so the open has to be tried as an
  // unprivileged user.
  const auto line = probe.run({"open-protected", (locked / "home").string()}, kAsNobody);
  ASSERT_TRUE(line);
  const std::string expected = "error=class=runtime.home_unprotected reason=deny_or_unsupported_ace kind=PermissionDenied";
  ASSERT_TRUE(line->starts_with(expected + " elapsed_ms=")) << *line;
  // Three pauses of 30 ms between the four attempts.
  const long elapsed = std::stol(line->substr(line->find("elapsed_ms=") + 11));
  // Three pauses of 30 ms make 90; one attempt fewer would stay at about 60. The upper bound
  // leaves room for a slow machine.
  EXPECT_GE(elapsed, 90);
  EXPECT_LT(elapsed, 2000);
}

// The last argument is the query mode. A busy folder gets its reason only there; otherwise just
// the cause and its number remain.
TEST(OpenFailureError, keeps_the_cause_unless_refused_or_busy_in_query_mode) {
  const IoError busy{platform::OsError{EBUSY}};
  EXPECT_EQ(runtime::format_diagnostics(open_failure_error(busy, "/h", OpenFailureClass::Busy, true)),
            "class=runtime.unknown reason=busy os=16 kind=ResourceBusy");
  EXPECT_EQ(runtime::format_diagnostics(open_failure_error(busy, "/h", OpenFailureClass::Busy, false)),
            "class=runtime.unknown os=16 kind=ResourceBusy");
  // A refusal replaces the cause: the result names the home and a reason, and os=13 is gone.
  const IoError denied = open_failure_error(IoError(platform::OsError{EACCES}), "/h", OpenFailureClass::Denied, false);
  EXPECT_EQ(runtime::format_diagnostics(denied),
            "class=runtime.home_unprotected reason=deny_or_unsupported_ace kind=PermissionDenied");
  EXPECT_EQ(runtime::display_text(denied), "runtime.home_unprotected: /h");
}

TEST_F(HeldFolders, recheck_finds_a_home_replaced_or_opened_up) {
  const auto held = open_protected(home.text(), std::nullopt, false);
  ASSERT_TRUE(held) << diagnostics_of(held);
  EXPECT_TRUE(recheck_held_home(*held));

  ::chmod(home.path().c_str(), 0705);
  // The handles still refer to the same folder, so the recheck must read the present mode and not
  // rely on what was true at the open.
  EXPECT_EQ(runtime::format_diagnostics(recheck_held_home(*held).error()),
            "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied");
  ::chmod(home.path().c_str(), 0700);

  // The held handles follow the moved folder, while a new one with the same path and mode takes
  // its place. Only a comparison of identities can tell them apart, and the result is a generic
  // refusal.
  fs::rename(home.path(), home.temp() / "moved");
  ::mkdir(home.path().c_str(), 0700);
  EXPECT_TRUE(runtime::is_generic_refusal(recheck_held_home(*held).error()));
}

}  // namespace
}  // namespace vorn::protection
