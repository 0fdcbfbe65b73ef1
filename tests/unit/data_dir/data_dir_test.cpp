/*
 * Tests the steps beneath a change of data folder: reading the typed path, judging its placement,
 * choosing what stays behind, checking, copying and measuring. The first tests feed text and entry
 * kinds straight to the rules, with no folders of their own. The fixture tests then build a small
 * data home with private files and links, and look at results, modes and the untouched source. The
 * umask, the copy fault and the descriptor limit outlast a single call, so whatever changes them
 * must put them back before the next test.
 */
#include "lib/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ChangeDataDirChecks, reads_the_new_folder_as_trimmed_absolute_path) {
  // The three bytes are U+2003, an em space in UTF-8, so trimming has to cover Unicode white space
  // as well as ASCII. Nothing is left after it, which is reported apart from a relative path.
  EXPECT_EQ(read_new_data_dir(" \t\xe2\x80\x83 ").error(), "choose a folder first");
  // A tilde is not expanded, and drive or backslash forms do not count as absolute here.
  for (const char* relative : {"Data", "./Data", "~/Data", "C:Data", "\\Data"}) {
    EXPECT_EQ(read_new_data_dir(relative).error(), "the new data folder must be an absolute path") << relative;
  }
  EXPECT_EQ(read_new_data_dir("  /srv/vorn data  ").value(), fs::path("/srv/vorn data"));
  // Checked and saved in the data home's canonical form.
  for (const char* form : {"/srv/home/", "/srv/./home", "/srv//home", "/srv/a/../home", " /srv/home/. "}) {
    // Comparing native() checks the exact text, since path equality would treat "/srv//home" and
    // "/srv/home" as the same.
    EXPECT_EQ(read_new_data_dir(form).value().native(), "/srv/home") << form;
  }
}

TEST(ChangeDataDirChecks, compares_placement_by_components_on_text_and_on_resolved_paths) {
  // The resolved paths are passed in beside the written ones, so links can be played through
  // without touching the disk.
  struct Case {
    const char* current;
    const char* new_dir;
    const char* real_current;
    const char* real_new;
    const char* message;  // nullptr: accepted
  };
  // Whole components are compared: "/d/home2" starts with the text "/d/home", but home2 is not
  // home, so it is accepted. Either pair can cause a refusal: "/d/link-to-home" and "/e/new" are
  // separate as written, yet resolve to "/d/home" and "/d/home/x/new", which is inside.
  const std::vector<Case> cases = {
      {"/d/home", "/d/home", "/d/home", "/d/home", "that is already the data folder"},
      {"/d/home", "/d/home/", "/d/home", "/d/home", "that is already the data folder"},
      {"/d/home", "/d//home/.", "/d/home", "/d/home", "that is already the data folder"},
      {"/d/home", "/d/home/new", "/d/home", "/d/home/new", "the new data folder cannot be inside the current one"},
      {"/d/home", "/d", "/d/home", "/d", "the new data folder cannot contain the current one"},
      {"/d/home", "/d/home2", "/d/home", "/d/home2", nullptr},
      {"/d/home", "/d/Home", "/d/home", "/d/Home", nullptr},
      // Through links: separate as written, one folder once resolved.
      {"/d/home", "/d/alias", "/d/home", "/d/home", "that is already the data folder"},
      {"/d/home", "/d/alias/new", "/d/home", "/d/home/new", "the new data folder cannot be inside the current one"},
      {"/d/link-to-home", "/e/new", "/d/home", "/d/home/x/new", "the new data folder cannot be inside the current one"},
      {"/d/home", "/e", "/d/home", "/d", "the new data folder cannot contain the current one"},
  };
  for (const auto& c : cases) {
    auto got = check_new_dir_placement(c.current, c.new_dir, c.real_current, c.real_new);
    if (c.message == nullptr) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.new_dir << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.new_dir;
      EXPECT_EQ(got.error(), c.message) << c.new_dir;
    }
  }
}

TEST(ChangeDataDirChecks, keeps_what_stays_behind_exact) {
  using platform::EntryKind;
  // Name and kind must both match, with exact case: logs stays behind as a folder, the run files
  // as a file or link. Anything else is copied, so user data under a similar name is not lost.
  EXPECT_TRUE(stays_behind("logs", EntryKind::folder));
  EXPECT_FALSE(stays_behind("logs", EntryKind::file));
  EXPECT_FALSE(stays_behind("Logs", EntryKind::folder));
  for (const char* name : {"vornd.token", "vornd.pid", "vorn.db-shm"}) {
    EXPECT_TRUE(stays_behind(name, EntryKind::file)) << name;
    EXPECT_TRUE(stays_behind(name, EntryKind::link)) << name;
    EXPECT_FALSE(stays_behind(name, EntryKind::folder)) << name;
  }
  // The write-ahead log can hold committed transactions that are not yet in the database file, so
  // leaving it behind would lose them.
  EXPECT_FALSE(stays_behind("vorn.db-wal", EntryKind::file));
  EXPECT_FALSE(stays_behind("vorn.db", EntryKind::file));
  EXPECT_FALSE(stays_behind("VORND.PID", EntryKind::file));
}

// A data home on disk: logs, the database with its log and index, the daemon's
// run files, profiles with private files, and links that must not be followed.
class DataHomeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);  // the copy must make files private by itself
    root_ = fs::temp_directory_path() / ("vorn-data-dir-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_ / "logs");
    fs::create_directories(home_ / "profiles" / "p1" / "storage");
    fs::create_directories(root_ / "outside");
    write(home_ / "logs" / "desktop.log", "log line\n", 0600);
    write(home_ / "vorn.db", "database", 0600);
    write(home_ / "vorn.db-wal", "committed transactions", 0600);
    write(home_ / "vorn.db-shm", "index", 0600);
    write(home_ / "vornd.pid", "{}", 0600);
    write(home_ / "vornd.token", "token", 0600);
    write(home_ / "profiles" / "p1" / "cookies", "secret cookies", 0600);
    // The one file that is not 0600, to show that the copy carries over the source's mode instead
    // of forcing a fixed one.
    write(home_ / "profiles" / "p1" / "storage" / "state", "state", 0640);
    // Larger than the rest of the home together, so following either link would show at once in
    // the measured size.
    write(root_ / "outside" / "big", std::string(4096, 'x'), 0600);
    fs::permissions(home_ / "profiles", fs::perms(0700));
    fs::permissions(home_ / "profiles" / "p1", fs::perms(0700));
    fs::create_directory_symlink(root_ / "outside", home_ / "profiles" / "p1" / "linked");
    fs::create_symlink(root_ / "outside" / "big", home_ / "big-link");
  }
  void TearDown() override {
    inject_copy_fault_after(std::nullopt);
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  // The mode is set after writing, so it does not depend on the umask.
  static void write(const fs::path& file, const std::string& text, unsigned mode) {
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms(mode));
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return out.str();
  }
  // lstat reports on a link itself, and the mask drops the file type bits. A missing path gives 0,
  // because st starts zeroed.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // The iterator lists links to folders without entering them, so a link copied by mistake would
  // still add an entry to the set.
  static std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      out.insert(fs::relative(it->path(), folder).string());
    }
    return out;
  }

  // The old data home is never changed by a move.
  void expect_home_untouched() {
    EXPECT_EQ(read(home_ / "vorn.db"), "database");
    EXPECT_EQ(read(home_ / "vorn.db-wal"), "committed transactions");
    EXPECT_EQ(read(home_ / "profiles" / "p1" / "cookies"), "secret cookies");
    EXPECT_TRUE(fs::exists(home_ / "logs" / "desktop.log"));
    EXPECT_TRUE(fs::is_symlink(home_ / "big-link"));
  }

  mode_t old_umask_ = 0;
  fs::path root_;
  fs::path home_;
};

TEST_F(DataHomeOnDisk, copies_the_data_with_its_write_ahead_log_and_leaves_run_files_behind) {
  const fs::path target = root_ / "new" / "nested";
  auto copied = copy_data_home(home_, target, true);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  // Counts files, not folders: vorn.db, vorn.db-wal, cookies and state make 4. Links, logs and run
  // files are not part of it.
  EXPECT_EQ(*copied, 4u);
  EXPECT_EQ(tree(target), (std::set<std::string>{"vorn.db", "vorn.db-wal", "profiles", "profiles/p1",
                                                 "profiles/p1/cookies", "profiles/p1/storage",
                                                 "profiles/p1/storage/state"}));
  EXPECT_EQ(read(target / "vorn.db-wal"), "committed transactions");
  expect_home_untouched();
}

TEST_F(DataHomeOnDisk, keeps_copied_private_files_owner_only) {
  const fs::path target = root_ / "new";
  ASSERT_TRUE(copy_data_home(home_, target, true).has_value());
  // SetUp cleared the umask, so a folder made with default permissions would come out as 0777
  // here.
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target / "vorn.db"), 0600u);
  EXPECT_EQ(mode_of(target / "profiles"), 0700u);
  EXPECT_EQ(mode_of(target / "profiles" / "p1" / "cookies"), 0600u);
  EXPECT_EQ(mode_of(target / "profiles" / "p1" / "storage" / "state"), 0640u);
}

TEST_F(DataHomeOnDisk, copies_names_that_only_match_the_other_kind) {
  // Swaps the kinds: the token name becomes a folder and logs becomes a file, so neither may be
  // left behind.
  fs::remove(home_ / "vornd.token");
  fs::create_directory(home_ / "vornd.token");
  write(home_ / "vornd.token" / "inner", "kept", 0600);
  fs::rename(home_ / "logs", home_ / "old-logs");
  write(home_ / "logs", "a file named logs", 0600);
  const fs::path target = root_ / "new";
  ASSERT_TRUE(copy_data_home(home_, target, true).has_value());
  EXPECT_EQ(read(target / "vornd.token" / "inner"), "kept");
  EXPECT_EQ(read(target / "logs"), "a file named logs");
}

TEST_F(DataHomeOnDisk, makes_an_existing_empty_folder_private) {
  const fs::path target = root_ / "chosen";
  fs::create_directory(target);
  // An existing folder keeps its mode unless the copy changes it, so this one starts open to
  // everybody.
  fs::permissions(target, fs::perms(0777));
  ASSERT_TRUE(copy_data_home(home_, target, true).has_value());
  EXPECT_EQ(mode_of(target), 0700u);
}

TEST_F(DataHomeOnDisk, creates_an_empty_folder_when_not_moving_data) {
  const fs::path target = root_ / "fresh" / "home";
  auto copied = copy_data_home(home_, target, false);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, 0u);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(mode_of(target), 0700u);
}

TEST_F(DataHomeOnDisk, refuses_a_folder_inside_the_current_one_through_a_link) {
  fs::create_directory_symlink(home_, root_ / "alias");
  const std::string through_link = (root_ / "alias" / "moved").string();
  // The last part, "moved", does not exist yet, so the check has to resolve the link in the part
  // of the path that does.
  auto checked = check_change_data_dir(false, home_, through_link);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "the new data folder cannot be inside the current one");
  EXPECT_EQ(check_change_data_dir(false, home_, (root_ / "alias").string()).error(),
            "that is already the data folder");
  // Had a link appeared after the checks, the copy itself refuses to fill a folder
  // that lies inside its own source.
  auto copied = copy_data_home(home_, root_ / "alias" / "moved", true);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), "the new data folder cannot be inside the current one");
  // A nested "moved" would mean that the copy had walked into its own target.
  EXPECT_FALSE(fs::exists(home_ / "moved" / "moved"));
}

TEST_F(DataHomeOnDisk, runs_the_checks_in_order_on_real_folders) {
  write(root_ / "a-file", "x", 0600);
  fs::create_directories(root_ / "busy" / "thing");
  fs::create_directories(root_ / "empty");
  // Each bad input here meets one more check than the one before: "relative" is also a wrong path,
  // yet the environment is reported first.
  EXPECT_EQ(check_change_data_dir(true, home_, "relative").error(),
            "VORN_HOME is set in the environment and overrides this setting; unset it first");
  EXPECT_EQ(check_change_data_dir(false, home_, "relative").error(),
            "the new data folder must be an absolute path");
  EXPECT_EQ(check_change_data_dir(false, home_, (root_ / "a-file").string()).error(),
            (root_ / "a-file").string() + " is a file, not a folder");
  EXPECT_EQ(check_change_data_dir(false, home_, (root_ / "busy").string()).error(),
            (root_ / "busy").string() + " is not empty; choose an empty or new folder");
  EXPECT_EQ(check_change_data_dir(false, home_, " " + (root_ / "empty").string() + " ").value(),
            root_ / "empty");
  EXPECT_EQ(check_change_data_dir(false, home_, (root_ / "not-yet").string()).value(),
            root_ / "not-yet");
}

TEST_F(DataHomeOnDisk, stops_at_an_injected_copy_failure_and_leaves_the_source_whole) {
  inject_copy_fault_after(2);
  const fs::path target = root_ / "new";
  auto copied = copy_data_home(home_, target, true);
  ASSERT_FALSE(copied.has_value());
  // The order of the walk is unspecified, so the message is checked up to the home's slash and
  // from the error text on.
  EXPECT_TRUE(copied.error().starts_with("cannot copy " + home_.string() + "/")) << copied.error();
  EXPECT_TRUE(copied.error().ends_with(": Input/output error (os error 5)")) << copied.error();
  expect_home_untouched();
}

TEST_F(DataHomeOnDisk, measures_files_without_following_links) {
  // The sum is 9 + 8 + 22 + 5 + 2 + 5 + 14 + 5 = 70 bytes. Logs and run files count here although
  // a copy leaves them behind; the 4096 bytes behind the links do not.
  const std::uint64_t expected = std::string("log line\n").size() + std::string("database").size() +
                                 std::string("committed transactions").size() + std::string("index").size() +
                                 2 + 5 + std::string("secret cookies").size() + 5;
  EXPECT_EQ(measure_data_home(home_), expected);
  EXPECT_EQ(measure_data_home(root_ / "missing"), 0u);
}

TEST_F(DataHomeOnDisk, walks_a_tree_deeper_than_the_descriptors_it_may_hold) {
  // 200 levels, read-only folders among them, under a limit of 64 open descriptors.
  fs::path deep = home_ / "profiles";
  for (int level = 0; level < 200; ++level) {
    deep /= "d";
    fs::create_directory(deep);
  }
  write(deep / "bottom", "end", 0600);
  // A copy that gave its folder this mode before filling it could not create the next level
  // inside, unless run as root.
  fs::permissions(home_ / "profiles" / "d" / "d", fs::perms(0500));
  // Measured under the normal limit, as the reference for the run under the low one.
  const std::uint64_t before = measure_data_home(home_);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Lowers just the soft limit, so the process may raise it again without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::uint64_t measured = measure_data_home(home_);
  auto copied = copy_data_home(home_, root_ / "new", true);
  // Restored before the results are checked, because a failing ASSERT leaves the test at once and
  // the low limit would stay for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(measured, before);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  // The usual 4 files and "bottom"; the 200 folders are not counted.
  EXPECT_EQ(*copied, 5u);
  EXPECT_EQ(read(root_ / "new" / fs::relative(deep, home_) / "bottom"), "end");
  EXPECT_EQ(mode_of(root_ / "new" / "profiles" / "d" / "d"), 0500u);
  // Without write permission on these folders, remove_all in TearDown could not delete what is
  // inside them.
  fs::permissions(home_ / "profiles" / "d" / "d", fs::perms(0700));
  fs::permissions(root_ / "new" / "profiles" / "d" / "d", fs::perms(0700));
}

}  // namespace
}  // namespace vorn::desktop
