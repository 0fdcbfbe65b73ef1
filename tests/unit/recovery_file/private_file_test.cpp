// Owner-only private files and folders over real folders: what creation makes and
// refuses, the checker on real objects made foreign by chown, chmod, a second link
// and an ACL entry, and the owner-only rule over made-up reports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "file_facts.hpp"
#include "home_test.hpp"
#include "recovery_file/private_file.hpp"
#include "recovery_file/recovery_file.hpp"
#include "run_tool.hpp"

namespace fs = std::filesystem;
using namespace vorn::desktop::recovery_file;

namespace {

// The tests compare whole sentences, and this one mentions Windows although the objects here are
// made foreign with POSIX calls; a change of wording must be made here as well.
constexpr const char* kUnsafeOwner = "the selected recovery file has an unsafe Windows owner or ACL";
constexpr const char* kNotRegular = "the selected recovery file is not a safe regular file";

class PrivateFile : public HomeTest {};

// The handle is opened before the change and checked after it, so the checker has to ask for the
// object's present state and not rely on what held at creation. Giving a file to uid 65534 needs
// the privilege to change owners, and the ACL case needs the setfacl tool.
TEST_F(PrivateFile, ACreatedFilePassesUntilItIsMadeForeign) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"mode 0640", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }},
      {"a second hard link", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".second"); }},
      {"owned by uid 65534", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }},
      {"an ACL entry for uid 65534", [](const fs::path& p) { ASSERT_TRUE(run_tool({"setfacl", "-m", "u:65534:r", p})); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // A new file for each case keeps the changes from adding up, so each refusal comes from one
    // cause.
    const fs::path file = at("file-" + std::to_string(i));
    auto made = create_private_file(file, false);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(file), 0600U);
    // Passing here first shows that the refusal below is due to the change alone.
    EXPECT_TRUE(check_regular_file_handle(made->get()));
    cases[i].change(file);
    EXPECT_EQ(error_of(check_regular_file_handle(made->get())), kUnsafeOwner);
  }
  // The extra link refuses the file only while it is there.
  auto linked = create_private_file(at("linked"), false);
  ASSERT_TRUE(linked);
  fs::create_hard_link(at("linked"), at("linked.second"));
  EXPECT_EQ(error_of(check_regular_file_handle(linked->get())), kUnsafeOwner);
  fs::remove(at("linked.second"));
  EXPECT_TRUE(check_regular_file_handle(linked->get()));
}

// Opening succeeds for all three objects, and the refusal comes from the checker. The link points
// to a file that would pass, so following it would hide the link. The folder and the pipe have no
// group or other bits, which leaves their type as the reason. A pipe opened for plain blocking
// reading would wait for a writer, so the open must not do that.
TEST_F(PrivateFile, OnlyARegularFileIsASafeRegularFile) {
  auto made = create_private_file(at("target"), false);
  ASSERT_TRUE(made);
  fs::create_symlink(at("target"), at("link"));
  fs::create_directory(at("folder"));
  ::chmod(at("folder").c_str(), 0700);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    auto opened = open_recovery_file(at(name), false);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(error_of(check_regular_file_handle(opened->get())), kNotRegular);
  }
}

TEST_F(PrivateFile, ReportsTheEntriesLinksAndOwnerOfRealObjects) {
  auto file = create_private_file(at("file"), false);
  ASSERT_TRUE(file);
  auto report = read_file_acl(file->get());
  ASSERT_TRUE(report) << report.error();
  // The flags stand for allow, inherited and full access, as the named entries in the
  // OwnerOnlyRule test show. Mode 0600 yields a single entry, because empty group and other bits
  // add none.
  const std::vector<AceSummary> owner_full = {{true, false, true, AcePrincipal::current_user}};
  EXPECT_EQ(report->aces, owner_full);
  EXPECT_EQ(report->link_count, 1U);
  EXPECT_TRUE(report->owner_is_current_user);
  EXPECT_FALSE(report->directory);

  // Mode 0604 under a foreign owner gives two entries: the owner's read and write count as full
  // access, now for `other`, and the read bit for everyone else is a partial one. The group has no
  // bits and so no entry.
  ASSERT_EQ(::chmod(at("file").c_str(), 0604), 0);
  ASSERT_EQ(::chown(at("file").c_str(), 65534, 0), 0);
  report = read_file_acl(file->get());
  ASSERT_TRUE(report);
  const std::vector<AceSummary> foreign = {{true, false, true, AcePrincipal::other},
                                           {true, false, false, AcePrincipal::other}};
  EXPECT_EQ(report->aces, foreign);
  EXPECT_FALSE(report->owner_is_current_user);

  auto folder = create_private_file(at("folder"), true);
  ASSERT_TRUE(folder) << folder.error();
  fs::create_directory(at("folder/sub"));
  report = read_file_acl(folder->get());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->directory);
  // A folder's count includes its name in the parent, its own `.` and the `..` of each subfolder:
  // 1 + 1 + 1 = 3 with one `sub`. The check on the next line must therefore not apply the one-link
  // rule to folders.
  EXPECT_EQ(report->link_count, 3U);
  EXPECT_TRUE(check_file_owner_and_acl(folder->get()));
}

// Works on made-up reports and touches no files, so it can cover Windows-only facts such as
// Administrators, inheritance and DACL protection on this host.
TEST(OwnerOnlyRule, AcceptsTheUserAloneOrBesideLocalSystem) {
  const AceSummary user{true, false, true, AcePrincipal::current_user};
  const AceSummary system{true, false, true, AcePrincipal::local_system};
  const AceSummary admins{true, false, true, AcePrincipal::administrators};
  const AceSummary user_inherited{true, true, true, AcePrincipal::current_user};
  const AceSummary user_partial{true, false, false, AcePrincipal::current_user};
  const AceSummary user_denied{false, false, false, AcePrincipal::current_user};
  // Fills in everything but the entries with acceptable values, so a refused row in the table can
  // only be due to its entries.
  const auto report = [](std::vector<AceSummary> aces) {
    FileAclReport r;
    r.aces = std::move(aces);
    r.link_count = 1;
    r.owner_is_current_user = true;
    r.dacl_protected = true;
    return r;
  };
  struct Case {
    std::string what;
    FileAclReport report;
    bool safe;
  };
  // The user's full entry must be there exactly once, and LocalSystem may join it once, in either
  // order. A deny entry spoils the list even when a full allow entry follows it.
  std::vector<Case> cases = {
      {"user", report({user}), true},
      {"user, LocalSystem", report({user, system}), true},
      {"LocalSystem, user", report({system, user}), true},
      {"user twice", report({user, user}), false},
      {"user, Administrators", report({user, admins}), false},
      {"user inherited", report({user_inherited}), false},
      {"user inherited, LocalSystem", report({user_inherited, system}), false},
      {"user not full", report({user_partial}), false},
      {"user denied", report({user_denied, user}), false},
      {"LocalSystem alone", report({system}), false},
      {"LocalSystem twice", report({user, system, system}), false},
      {"no entries", report({}), false},
  };
  // From here each report starts from an accepted entry list and changes one other fact, so the
  // entries cannot be the cause of the refusal.
  FileAclReport admins_owner = report({user, system});
  admins_owner.owner_is_current_user = false;
  admins_owner.owner_is_administrators = true;
  cases.push_back({"owner Administrators", admins_owner, false});
  FileAclReport unprotected = report({user});
  unprotected.dacl_protected = false;
  cases.push_back({"not protected", unprotected, false});
  FileAclReport link = report({user});
  link.reparse_point = true;
  cases.push_back({"a link", link, false});
  FileAclReport two_links = report({user});
  two_links.link_count = 2;
  cases.push_back({"a file with two links", two_links, false});
  // The same two links that refuse a file are accepted once the report says it is a folder.
  FileAclReport folder = two_links;
  folder.directory = true;
  cases.push_back({"a folder with two links", folder, true});
  for (const Case& c : cases) EXPECT_EQ(is_owner_only(c.report), c.safe) << c.what;
}

// Creation must fail on an occupied name and leave what is there alone: text, mode and link target
// are compared afterwards. The link matters because creating through it would reach the file it
// points to.
TEST_F(PrivateFile, NeverCreatesOverAnExistingObject) {
  write_text(at("file"), "old");
  ::chmod(at("file").c_str(), 0644);
  fs::create_symlink(at("file"), at("link"));
  fs::create_directory(at("folder"));
  for (const char* name : {"file", "link", "folder"}) {
    EXPECT_EQ(error_of(create_private_file(at(name), false)), "the recovery file could not be created safely") << name;
  }
  for (const char* name : {"file", "folder"}) {
    EXPECT_EQ(error_of(create_private_file(at(name), true)), "the private folder could not be created") << name;
  }
  EXPECT_EQ(read_text(at("file")), "old");
  EXPECT_EQ(mode_of(at("file")), 0644U);
  EXPECT_EQ(fs::read_symlink(at("link")), at("file"));
  // 0755 is the 0777 that create_directory asks for, less a umask of 022.
  EXPECT_EQ(mode_of(at("folder")), 0755U);
}

// New objects inherit a parent's default ACL, and Linux then ignores the umask. Creation must
// therefore shut out the extra user, the group and others itself, or the modes and both checks
// below would fail.
TEST_F(PrivateFile, WhatItCreatesIsOwnerOnlyUnderAWideDefaultAcl) {
  fs::create_directory(at("shared"));
  ASSERT_TRUE(run_tool({"setfacl", "-d", "-m", "u:65534:rwx,g::rwx,o::rwx", at("shared")}));
  auto file = create_private_file(at("shared/file"), false);
  ASSERT_TRUE(file) << file.error();
  auto folder = create_private_file(at("shared/folder"), true);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(mode_of(at("shared/file")), 0600U);
  EXPECT_EQ(mode_of(at("shared/folder")), 0700U);
  EXPECT_TRUE(check_regular_file_handle(file->get()));
  EXPECT_TRUE(check_file_owner_and_acl(folder->get()));
  // The folder's handle is open for reading: its entries can be listed.
  EXPECT_EQ(::fcntl(folder->get(), F_GETFL) & O_PATH, 0);
}

// The link leads to a real folder and is still refused, with the same sentence as a plain file. A
// missing path gets a different one, so callers can tell the two apart.
TEST_F(PrivateFile, OpensOnlyARealFolderAsAPrivateFolder) {
  fs::create_directory(at("folder"));
  fs::create_directory_symlink(at("folder"), at("link"));
  write_text(at("file"), "x");
  EXPECT_TRUE(open_private_folder(at("folder")));
  for (const char* name : {"link", "file"}) {
    EXPECT_EQ(error_of(open_private_folder(at(name))), "private folder is not a directory") << name;
  }
  EXPECT_EQ(error_of(open_private_folder(at("missing"))), "private folder cannot be opened");
}

// A code has 64 characters and may end in CR LF, which makes 66 bytes. The limit of 67 is one
// more, so a longer file shows itself by that extra byte without being read whole: of 1 MiB only
// 67 bytes arrive. An empty file is a success with 0 bytes, not an error.
TEST_F(PrivateFile, ReadsAtMostTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t read;
  };
  for (const Case c : {Case{66, 66}, Case{1 << 20, 67}, Case{0, 0}}) {
    const fs::path file = at("size-" + std::to_string(c.size));
    write_text(file, std::string(c.size, 'x'));
    const vorn::platform::ScopedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    vorn::SecretBytes into;
    const auto got = read_to_end_limited(fd.get(), into, 67);
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(*got, c.read) << c.size;
    EXPECT_EQ(into.view(), std::string(c.read, 'x')) << c.size;
  }
}

}  // namespace
