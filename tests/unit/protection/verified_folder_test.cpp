/*
 * Runs verified folders against a real temporary tree: opening a path, registering files,
 * rechecking them and comparing the folder with its snapshot. The fixture builds the payload anew
 * for each of its tests and can hand it out opened or with its three files registered. Tests then
 * change the tree behind the VerifiedFolder, so registration has to come first: later calls
 * compare the disk with what was recorded. The last suite gives find_unshared_entry plain name
 * sets and needs no disk.
 */
#include "protection/verified_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_error/diagnostics.hpp"
#include "temp_folder.hpp"

namespace vorn::protection {
namespace {

namespace fs = std::filesystem;
using runtime::RuntimeCheckCode;

std::string folder_failure(const IoError& error) {
  return runtime::format_diagnostics(error) + " " + runtime::display_text(error);
}

// Gives a folder back the last-write time it had, as someone hiding a change would.
void restore_last_written(const fs::path& folder, std::uint64_t nanoseconds) {
  // Slot 0 is the access time, which UTIME_OMIT leaves alone; slot 1 is the last-write time, split
  // into whole seconds and the rest. 1'500'000'000 becomes 1 s and 500'000'000 ns.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(nanoseconds / 1'000'000'000u),
                              static_cast<long>(nanoseconds % 1'000'000'000u)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class VerifiedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(temp.path().c_str(), 0755);
    // One call makes a, b, c and lib with modes that depend on the umask, so the payload and lib
    // get a fixed 0755 afterwards.
    fs::create_directories(payload / "lib");
    ::chmod(payload.c_str(), 0755);
    ::chmod((payload / "lib").c_str(), 0755);
    for (const char* name : {"vornd", "runtime.dll", "lib/a.node"}) write_text(payload / name, "content");
  }
  // Path and root are the same, so the strict rule covers the payload but not the levels above it.
  // The streamed text is built only on failure, so a success never has error() called on it.
  VerifiedFolder opened() {
    auto folder = open_beneath(payload.string(), payload.string());
    EXPECT_TRUE(folder) << folder_failure(folder.error());
    return std::move(*folder);
  }
  // The payload with every file registered.
  VerifiedFolder registered() {
    VerifiedFolder folder = opened();
    EXPECT_TRUE(add_executable(folder, "vornd"));
    EXPECT_TRUE(add_file(folder, "runtime.dll"));
    EXPECT_TRUE(add_file(folder, "lib/a.node"));
    return folder;
  }

  TempFolder temp;
  // Built from temp, so temp has to stay declared first: members are initialised in declaration
  // order.
  fs::path payload = temp.path() / "a" / "b" / "c";
};

TEST_F(VerifiedFolders, levels_above_the_root_need_only_be_real_folders) {
  ::chmod((temp.path() / "a" / "b").c_str(), 0777);  // fails the strict rule
  const VerifiedFolder folder = opened();
  // The leading "/" counts as a component: /tmp/x/a/b/c gives 6, and levels holds one record for
  // each, from "/" down to the payload.
  const auto components = static_cast<std::size_t>(std::distance(payload.begin(), payload.end()));
  ASSERT_EQ(folder.levels.size(), components);
  EXPECT_EQ(folder.levels.front().path, "/");
  EXPECT_EQ(folder.levels.back().path, payload.string());
  for (std::size_t i = 0; i < components; ++i) EXPECT_EQ(folder.levels[i].record.ancestor, i + 1 < components) << i;
  // Nothing registered yet: every entry of the root is unexpected, the smallest first.
  EXPECT_EQ(verify_snapshot_detailed(folder).error().difference, (SnapshotDifference{DifferenceKind::Unexpected, "lib"}));

  // Moving the root up to a/b puts that 0777 folder under the strict rule, so the path that just
  // opened is refused and the error names a/b.
  const auto strict = open_beneath(payload.string(), (temp.path() / "a" / "b").string());
  EXPECT_EQ(folder_failure(strict.error()), "class=runtime.install_unprotected reason=foreign_ace kind=PermissionDenied "
                                        "runtime.install_unprotected: " + (temp.path() / "a" / "b").string());
  EXPECT_FALSE(open_beneath(payload.string(), std::nullopt));
}

TEST_F(VerifiedFolders, refuses_paths_and_roots_before_opening_anything) {
  const std::string p = payload.string();
  // The paths are the bare root, a doubled slash, a trailing slash, dot and dot-dot components,
  // and a relative path. As roots, p without its last letter ends in "/b/", the parent with a
  // trailing slash, and p + "/d" lies below the folder to be opened.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", std::nullopt},  {"//x", std::nullopt}, {p + "/", std::nullopt},       {p + "/./x", std::nullopt},
      {p + "/../x", std::nullopt}, {"a/b", std::nullopt}, {p, p.substr(0, p.size() - 1)}, {p, p + "/d"},
  };
  for (const auto& [path, root] : cases) {
    SCOPED_TRACE(path + " " + root.value_or("-"));
    const auto folder = open_beneath(path, root);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(runtime::is_generic_refusal(folder.error()));
  }
}

TEST_F(VerifiedFolders, redirections_fail_as_path_redirected) {
  // link/b/c leads to the same real payload, yet it is refused because one component on the way is
  // a symlink.
  fs::create_directory_symlink(temp.path() / "a", temp.path() / "link");
  const std::string linked = (temp.path() / "link" / "b" / "c").string();
  const auto through_link = open_beneath(linked, linked);
  EXPECT_EQ(runtime::class_of(through_link.error()), RuntimeCheckCode::PathRedirected);
  EXPECT_EQ(runtime::format_diagnostics(through_link.error()),
            "class=runtime.path_redirected reason=reparse_point kind=PermissionDenied");

  // The second name lies outside the payload, but it raises the link count of runtime.dll to 2.
  // Opening the folder still succeeds; add_file is where the file is refused.
  fs::create_hard_link(payload / "runtime.dll", temp.path() / "elsewhere.dll");
  VerifiedFolder folder = opened();
  EXPECT_EQ(folder_failure(add_file(folder, "runtime.dll").error()),
            "class=runtime.path_redirected reason=hard_links kind=PermissionDenied runtime.path_redirected: " +
                (payload / "runtime.dll").string());
}

TEST_F(VerifiedFolders, registers_once_and_refuses_what_it_cannot_name) {
  VerifiedFolder folder = registered();
  // Adding a plain file again succeeds, while add_executable refuses both a name it already holds
  // and one that came in through add_file.
  EXPECT_TRUE(add_file(folder, "runtime.dll"));
  EXPECT_TRUE(runtime::is_generic_refusal(add_executable(folder, "vornd").error()));
  EXPECT_TRUE(runtime::is_generic_refusal(add_executable(folder, "lib/a.node").error()));
  for (const char* name : {"a/b", "a\\b", "", ".."}) {
    EXPECT_TRUE(runtime::is_generic_refusal(recheck_file(folder, name).error())) << name;
  }
  for (const char* rel : {"", "lib//a.node", "./vornd", "lib/", "../c/vornd"}) {
    EXPECT_TRUE(runtime::is_generic_refusal(add_file(folder, rel).error())) << rel;
  }
  // A well-formed name that is not on disk is a missing payload, not a generic refusal. This
  // relies on a file system that tells upper from lower case.
  EXPECT_EQ(runtime::class_of(add_file(folder, "Runtime.dll").error()), RuntimeCheckCode::PayloadMissing);
  EXPECT_TRUE(runtime::is_generic_refusal(find_file(folder, "absent").error()));
  EXPECT_TRUE(runtime::is_generic_refusal(recheck_folder(folder, "absent").error()));
  // lib was never added by itself; registering lib/a.node was enough to make it known.
  EXPECT_TRUE(recheck_folder(folder, "lib"));
  EXPECT_TRUE(recheck_file(folder, "vornd"));
  EXPECT_EQ(recorded_file_identity(folder, "lib/a.node").value(),
            file_identity(open_no_follow((payload / "lib" / "a.node").string()).value()).value());
  EXPECT_EQ(current_file_record(folder, "vornd").value().size, 7u);
  EXPECT_TRUE(verify_snapshot(folder));
}

TEST_F(VerifiedFolders, a_file_renamed_over_with_equal_content_is_tampering) {
  const VerifiedFolder folder = registered();
  // swap is written while vornd still exists, so it is a different file with the same 7 bytes.
  // Comparing size or content would not notice the rename.
  write_text(temp.path() / "swap", "content");
  fs::rename(temp.path() / "swap", payload / "vornd");
  EXPECT_EQ(folder_failure(recheck_file(folder, "vornd").error()),
            "class=runtime.payload_tampered kind=InvalidData runtime.payload_tampered: " + (payload / "vornd").string());
  fs::remove(payload / "vornd");
  EXPECT_EQ(runtime::class_of(recheck_file(folder, "vornd").error()), RuntimeCheckCode::PayloadMissing);
}

TEST_F(VerifiedFolders, a_changed_registered_folder_is_tampering) {
  const VerifiedFolder folder = registered();
  ::chmod((payload / "lib").c_str(), 0750);
  EXPECT_EQ(folder_failure(recheck_folder(folder, "lib").error()),
            "class=runtime.payload_tampered kind=InvalidData runtime.payload_tampered: " + (payload / "lib").string());
}

TEST_F(VerifiedFolders, the_snapshot_names_the_entry_that_differs) {
  struct Case {
    const char* name;
    std::vector<std::string> removed, added;  // below the root
    bool hide;                                // the root's last-write time restored
    std::optional<SnapshotDifference> difference;
    RuntimeCheckCode code;
    std::string path;
  };
  const Case cases[] = {
      {"a file added", {}, {"extra"}, false, SnapshotDifference{DifferenceKind::Unexpected, "extra"},
       RuntimeCheckCode::PayloadTampered, (payload / "extra").string()},
      {"a file added, the folder's time restored", {}, {"extra"}, true,
       SnapshotDifference{DifferenceKind::Unexpected, "extra"}, RuntimeCheckCode::PayloadTampered,
       (payload / "extra").string()},
      {"one missing and one added", {"runtime.dll"}, {"Runtime.dll"}, true,
       SnapshotDifference{DifferenceKind::Missing, "runtime.dll"}, RuntimeCheckCode::PayloadMissing,
       (payload / "runtime.dll").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifiedFolder folder = registered();
    for (const auto& name : c.removed) fs::remove(payload / name);
    for (const auto& name : c.added) write_text(payload / name, "content");
    // Has to follow the edits, since adding or removing an entry moves the folder's last-write
    // time. levels.back() is the payload itself.
    if (c.hide) restore_last_written(payload, folder.levels.back().record.last_written);

    std::optional<SnapshotDifference> difference;
    const auto walked = walk_folder_snapshot(folder, &difference);
    ASSERT_FALSE(walked);
    EXPECT_EQ(runtime::class_of(walked.error()), c.code);
    EXPECT_EQ(runtime::display_text(walked.error()), std::string(runtime::code_text(c.code)) + ": " + c.path);
    EXPECT_EQ(difference, c.difference);
    const auto detailed = verify_snapshot_detailed(folder);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().difference, c.difference);

    // The next round registers all three files again, so runtime.dll has to be back and the added
    // names gone before it starts.
    for (const auto& name : c.added) fs::remove(payload / name);
    for (const auto& name : c.removed) write_text(payload / name, "content");
  }
}

// Within one kind the smallest name in byte order is reported: with {a, z, y} against {a} nothing
// is missing, and y comes out rather than z. The sets sort themselves, so the order written in a
// case does not matter.
TEST(FindUnsharedEntry, missing_names_come_before_unexpected_ones) {
  using Names = std::set<std::string>;
  struct Case {
    Names listed, expected;
    std::optional<SnapshotDifference> difference;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{"a", "b"}, {"a", "b"}, std::nullopt},
      {{"a"}, {"a", "c", "b"}, SnapshotDifference{DifferenceKind::Missing, "b"}},
      {{"a", "z", "y"}, {"a"}, SnapshotDifference{DifferenceKind::Unexpected, "y"}},
      {{"A", "z"}, {"a", "z"}, SnapshotDifference{DifferenceKind::Missing, "a"}},
      {{"b", "c"}, {"a", "b"}, SnapshotDifference{DifferenceKind::Missing, "a"}},
      // The listed set is the first, the expected the second, which is searched first.
      {{"a", "b"}, {"a", "c"}, SnapshotDifference{DifferenceKind::Missing, "c"}},
      {{"a", "b", "c"}, {"a"}, SnapshotDifference{DifferenceKind::Unexpected, "b"}},
      {{"a", "B"}, {}, SnapshotDifference{DifferenceKind::Unexpected, "B"}},  // byte order
      {{"ab", "a"}, {"ab"}, SnapshotDifference{DifferenceKind::Unexpected, "a"}},  // shorter first
      {{"\xc3\xa9", "z"}, {"z"}, SnapshotDifference{DifferenceKind::Unexpected, "\xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_unshared_entry(c.listed, c.expected), c.difference);
}

}  // namespace
}  // namespace vorn::protection
