/*
 * Tests how a repair walks through a home: which entries it visits and in what order, how deep it
 * goes and which failures it reports. Most tests run on FakeTree, which answers from maps and
 * records each repair asked for, so the order and extent of the walk can be compared exactly. The
 * later ones use real folders, where the walk must leave everything as it is. A walk's result is
 * compared as diagnostic text, and the path it blames is read from the error's detail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "home/repair.hpp"
#include "home/repair_names.hpp"
#include "home/runtime_home.hpp"
#include "platform/no_follow.hpp"
#include "runtime_error/diagnostics.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

constexpr const char* kHome = "/h";

// A home tree made up for the walk: shapes a real Linux home never takes (an
// entry that cannot be repaired, a folder one cannot list). Every path not named
// as a folder is a file that repairs as unchanged.
class FakeTree final : public home::RepairTree {
 public:
  // Lists names in the order the walk receives them, with nullopt for an entry that could not be
  // read. Being a key here is also what makes a path a folder.
  std::map<std::string, std::vector<std::optional<std::string>>> folders;
  std::map<std::string, int> failing;  // path -> errno of its failed repair
  std::vector<std::string> visited;

  runtime::IoResult<std::vector<std::optional<std::string>>> list(const std::string& folder) override {
    const auto it = folders.find(folder);
    // A path without a listing fails with EACCES, which is how a test gets a home that cannot be
    // listed.
    if (it == folders.end()) return std::unexpected(runtime::IoError(platform::OsError{EACCES}));
    return it->second;
  }
  home::RepairResult repair(const std::string& path) override {
    // Recorded before the failure is looked up, so visited includes the paths whose repair fails.
    visited.push_back(path);
    if (const auto it = failing.find(path); it != failing.end()) {
      return home::RepairFailed{home::repair_error(runtime::IoError(platform::OsError{it->second}), path)};
    }
    protection::ProtectionSummary summary;
    // Tells the walk whether the path is a folder it could descend into.
    summary.directory = folders.contains(path);
    // The handle is a real one for the root folder whatever the path, because the result has to
    // carry one. Only the summary depends on the path.
    return home::RepairRepaired{
        protection::ObjectHandle(platform::open_root_handle().value(), protection::ObjectKind::folder), summary};
  }
  bool exists(const std::string&) override { return true; }
  bool still_admin_owned(const protection::ProtectionSummary&, const std::string&) override { return false; }
};

std::string outcome(const runtime::IoResult<void>& result) {
  return result ? "ok" : runtime::format_diagnostics(result.error());
}

// Gives the path the failure is about, which the diagnostic text leaves out.
std::string detail_of(const runtime::IoResult<void>& result) {
  if (result) return "ok";
  const auto* check = runtime::carried_check_error(result.error());
  return check && check->detail ? *check->detail : "(none)";
}

}  // namespace

// The limit applies to the listing as received, before profiles and the known folders are moved to
// the front. "assets" at index 4096 and "profiles" at 4500 therefore go unseen, although both are
// known names.
TEST(RepairWalk, VisitsTheFirst4096NamesProfilesFirst) {
  FakeTree tree;
  auto& top = tree.folders[kHome];
  for (int i = 0; i < 5000; ++i) top.emplace_back("n" + std::to_string(i));
  top[5] = "local";
  top[100] = "cache";
  top[200] = std::nullopt;  // an entry that could not be read counts toward the limit
  top[3000] = "PROFILES";
  top[4095] = "browsers";
  top[4096] = "assets";
  top[4500] = "profiles";
  EXPECT_EQ(outcome(home::repair_home_walk(tree, kHome, false)), "ok");
  ASSERT_EQ(tree.visited.size(), 4094u);  // 4096 less "local" and the unreadable entry
  EXPECT_EQ(tree.visited[0], "/h/PROFILES");
  // Known folders keep their listing order among themselves: "cache" at 100, then "browsers" at
  // 4095. The other names follow from n0.
  EXPECT_EQ(tree.visited[1], "/h/cache");
  EXPECT_EQ(tree.visited[2], "/h/browsers");
  EXPECT_EQ(tree.visited[3], "/h/n0");
  // Index 4095, the last within the limit, holds "browsers", which was visited early, so the walk
  // ends with n4094.
  EXPECT_EQ(tree.visited.back(), "/h/n4094");
  for (const char* unseen : {"/h/assets", "/h/profiles", "/h/local", "/h/n4097"}) {
    EXPECT_EQ(std::count(tree.visited.begin(), tree.visited.end(), unseen), 0) << unseen;
  }
}

TEST(RepairWalk, OnlyKnownEntriesFailTheWalk) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::string expected_detail;
  };
  // The harmless failure is listed ahead of the one that counts, as old.log is before vornd.log,
  // so the walk has to go on past it and must not report it.
  const Case cases[] = {
      {"the daemon's log in logs", {"/h/logs/old.log", "/h/logs/vornd.log"}, "/h/logs/vornd.log"},
      {"another log file", {"/h/logs/old.log"}, "ok"},
      {"a known top-level file", {"/h/mine.txt", "/h/vorn.db"}, "/h/vorn.db"},
      {"an owner-only entry", {"/h/cloud"}, "/h/cloud"},
      {"a name the daemon does not make", {"/h/mine.txt"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    tree.folders[kHome] = {"mine.txt", "logs", "cloud", "vorn.db"};
    tree.folders["/h/logs"] = {"old.log", "vornd.log"};
    // An empty listing makes "cloud" a folder that can be listed, so its own repair is the only
    // thing that can fail there.
    tree.folders["/h/cloud"] = {};
    for (const auto& path : c.failing) tree.failing[path] = EACCES;
    const auto result = home::repair_home_walk(tree, kHome, false);
    EXPECT_EQ(detail_of(result), c.expected_detail);
    if (!result) {
      EXPECT_EQ(outcome(result), "class=runtime.home_repair_failed reason=repair_denied os=13 kind=PermissionDenied");
    }
  }
}

TEST(RepairWalk, ReportsTheFirstFolderAtTheDepthLimit) {
  FakeTree tree;
  tree.folders[kHome] = {"profiles"};
  std::string folder = "/h/profiles";
  // Builds 140 nested folders, deeper than the limit, so the walk has to stop while there are
  // still folders below.
  for (int depth = 0; depth < 140; ++depth) {
    tree.folders[folder] = {"d"};
    folder += "/d";
  }
  std::string at_limit = "/h/profiles";
  // With "profiles" as the first level under the home, 127 more make 128; that is the folder
  // expected in the error.
  for (int depth = 1; depth <= 127; ++depth) at_limit += "/d";
  const auto elevated = home::repair_home_walk(tree, kHome, true);
  EXPECT_EQ(outcome(elevated), "class=runtime.home_repair_failed reason=repair_incomplete kind=PermissionDenied");
  EXPECT_EQ(detail_of(elevated), at_limit);
  // Without administrator repairs "profiles" is not descended.
  tree.visited.clear();
  // "profiles" itself is still repaired, but nothing below it is reached, so the depth limit does
  // not come into play.
  EXPECT_EQ(outcome(home::repair_home_walk(tree, kHome, false)), "ok");
  EXPECT_EQ(tree.visited, std::vector<std::string>{"/h/profiles"});
}

TEST(RepairWalk, AHomeThatCannotBeListedHasNothingToRepair) {
  FakeTree tree;
  // No listing was set up, so listing the home fails with EACCES, yet the walk ends well and
  // repairs nothing.
  EXPECT_EQ(outcome(home::repair_home_walk(tree, kHome, true)), "ok");
  EXPECT_TRUE(tree.visited.empty());
  TempFolder folder;
  EXPECT_EQ(outcome(home::repair_home_tree((folder.path() / "missing").string(), true)), "ok");
}

// On a real home every object is already in a shape no repair changes.
TEST(RepairWalk, RealHomeNeedsNoChange) {
  TempFolder folder;
  const fs::path home = folder.path() / "Vorn";
  const auto held = home::create_runtime_home(home.string());
  ASSERT_TRUE(held);
  home::create_cloud_and_device_folders(*held);
  fs::create_directories(home / "logs" / "old");
  write_text(home / "logs" / "vornd.log", "log");
  // The link leads to the root of the file system, so a walk that followed it would leave the
  // temporary home.
  fs::create_directory_symlink("/", home / "profiles");
  // The counter is kept outside this test, so it is compared with its earlier value and not with
  // zero.
  const auto changes = home::repair_context().changes;
  EXPECT_EQ(outcome(home::repair_home_tree(home.string(), true)), "ok");
  EXPECT_EQ(outcome(home::repair_home_tolerant(*held)), "ok");
  EXPECT_EQ(home::repair_context().changes, changes);
  const auto result = home::repair_object((home / "logs" / "vornd.log").string());
  ASSERT_TRUE(std::holds_alternative<home::RepairRepaired>(result));
  EXPECT_FALSE(std::get<home::RepairRepaired>(result).summary.directory);
  // A missing path is skipped and does not count as a failed repair.
  EXPECT_TRUE(std::holds_alternative<home::RepairSkipped>(home::repair_object((home / "missing").string())));
}

TEST(RepairWalk, StillAdminOwned) {
  TempFolder folder;
  const fs::path file = folder.path() / "file";
  write_text(file, "x");
  fs::create_symlink(file, folder.path() / "link");
  protection::ProtectionSummary admin;
  admin.owner_class = protection::PrincipalClass::Administrators;
  protection::ProtectionSummary ours;
  // Differs from admin only in the reparse flag, so the false answer below comes from that flag.
  protection::ProtectionSummary admin_link = admin;
  admin_link.reparse_point = true;
  EXPECT_TRUE(home::still_admin_owned(admin, file.string()));
  EXPECT_FALSE(home::still_admin_owned(ours, file.string()));
  EXPECT_FALSE(home::still_admin_owned(admin_link, file.string()));
  // Even with an administrator's summary the path is looked at again: one that is now a link, or
  // is missing, gives false.
  EXPECT_FALSE(home::still_admin_owned(admin, (folder.path() / "link").string()));
  EXPECT_FALSE(home::still_admin_owned(admin, (folder.path() / "missing").string()));
}
