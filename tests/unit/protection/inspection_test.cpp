/*
 * Makes real files, folders, links and ACLs and checks what the summary, the private, shared and
 * install rules, and the findings and errors say of them. The fixture helpers create an object
 * with an exact mode and a foreign group, setfacl adds further grants, and the object is then
 * opened by path and inspected through its handle. Where the caller has to be somebody else, the
 * probe runs the inspection as nobody. The last test needs neither root nor files, as it hands ACL
 * bytes it has built itself to summarize_posix.
 */
#include "protection/inspect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "foreign_group.hpp"
#include "probe_runner.hpp"
#include "runtime_error/diagnostics.hpp"
#include "temp_folder.hpp"
#include "run_tool.hpp"

namespace vorn::protection {
namespace {

using PC = PrincipalClass;
namespace fs = std::filesystem;

// A user nobody on the test machine is, so user grants count as foreign.
constexpr uid_t kForeignUser = 12345;

class RealObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give objects other owners and groups";
    ::chmod(temp.path().c_str(), 0755);  // the unprivileged probe walks through it
  }

  fs::path folder(const std::string& name, mode_t mode) {
    const fs::path p = temp.path() / name;
    // Made with 0700 first; the wanted mode comes from the chmod in finish, which the umask does
    // not cut down as it would a mode passed to mkdir.
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    finish(p, mode);
    return p;
  }
  fs::path file(const std::string& name, mode_t mode) {
    const fs::path p = temp.path() / name;
    write_text(p, "x");
    finish(p, mode);
    return p;
  }
  // The foreign group makes the group bits of the mode count as a grant to somebody else, which is
  // why 0620 is expected to give foreign_ace. A uid of -1 leaves the owner as it is.
  static void finish(const fs::path& p, mode_t mode) {
    EXPECT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // Adds to the entries already there. ASSERT_TRUE leaves only this helper when setfacl fails; the
  // calling test goes on and then fails in its own checks.
  static void acl(const fs::path& p, const std::string& spec) { ASSERT_TRUE(run_tool({"setfacl", "-m", spec, p.string()})); }

  static IoResult<ProtectionSummary> summary_of(const fs::path& p) {
    const ObjectHandle handle = VORN_TRY(open_no_follow(p.string()));
    return inspect_protection(handle);
  }

  TempFolder temp;
};

// Every object through the summary, the rules and the finding.
TEST_F(RealObjects, each_object_gets_its_rules_shapes_and_finding) {
  struct Case {
    const char* name;
    // Called inside the loop, so the object is created under the trace that names its case.
    std::function<fs::path()> make;
    // Positional, in the order in which the loop checks them. The install value is for the folder
    // rule or the file rule, whichever fits the kind the summary reports.
    bool is_private, shared, install, mkdir_shape, owner_only;
    const char* finding;      // the Private finding
    // The error: finding_error with HomeUnprotected for a folder, a link or a file
    // with more links, check_private_file's for a file; by default the finding's
    // plain form.
    const char* diagnostics;
  };
  const Case cases[] = {
      {"0700 folder", [&] { return folder("private", 0700); }, true, true, true, true, true, "policy", nullptr},
      {"0600 file", [&] { return file("private-file", 0600); }, true, false, true, false, true, "policy", nullptr},
      {"mkdir 0755 folder", [&] { return folder("made", 0755); }, false, false, true, true, false, "foreign_ace", nullptr},
      {"symlink",
       [&] {
         // The target is a 0700 folder that would pass as private, so the refusal can only come
         // from the link itself.
         const fs::path p = temp.path() / "link";
         fs::create_symlink(folder("target", 0700), p);
         return p;
       },
       false, false, false, false, false, "reparse_point", "class=runtime.path_redirected reason=reparse_point kind=PermissionDenied"},
      {"second hard link",
       [&] {
         // The mode is that of a private file and owner_only stays true; the second name alone
         // makes the private and install rules fail.
         const fs::path p = file("linked", 0600);
         fs::create_hard_link(p, temp.path() / "linked-too");
         return p;
       },
       false, false, false, false, true, "hard_links",
       "class=runtime.path_redirected reason=hard_links kind=PermissionDenied"},
      {"0620 file", [&] { return file("group-writable", 0620); }, false, false, false, false, false, "foreign_ace", nullptr},
      {"0604 file", [&] { return file("world-readable", 0604); }, false, false, true, false, false, "foreign_ace", nullptr},
      {"ACL u:12345:r",
       [&] {
         // The named user gets read access only. That is enough to end privacy, but the install
         // rule still passes, as it does for the 0604 file.
         const fs::path p = file("acl-read", 0600);
         acl(p, "u:12345:r");
         return p;
       },
       false, false, true, false, false, "foreign_ace", nullptr},
      {"default ACL of a folder",
       [&] {
         // A default ACL grants nothing on the folder itself, only on what is later created in it.
         // The folder stops being private and owner_only, yet passes as an install folder despite
         // the rwx.
         const fs::path p = folder("acl-default", 0700);
         acl(p, "d:u:12345:rwx");
         return p;
       },
       false, false, true, false, false, "foreign_ace", nullptr},
      {"1777 folder", [&] { return folder("sticky", 01777); }, false, false, true, false, false, "foreign_ace", nullptr},
      {"0777 folder", [&] { return folder("open", 0777); }, false, false, false, false, false, "foreign_ace", nullptr},
      {"0400 file", [&] { return file("read-only", 0400); }, false, false, true, false, true, "no_user_full_control", nullptr},
      {"file of another owner",
       [&] {
         // Mode 0600 shuts out everyone but the owner, and here the owner is not the caller, so
         // owner_only is false too.
         const fs::path p = file("foreign", 0600);
         EXPECT_EQ(::chown(p.c_str(), kForeignUser, static_cast<gid_t>(-1)), 0);
         return p;
       },
       false, false, false, false, false, "foreign_owner", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    const auto summary = summary_of(path);
    ASSERT_TRUE(summary) << runtime::format_diagnostics(summary.error());
    const bool dir = summary->directory;
    EXPECT_EQ(is_private(*summary, dir).has_value(), c.is_private);
    EXPECT_EQ(is_shared_folder(*summary).has_value(), c.shared);
    EXPECT_EQ((dir ? is_install_folder(*summary) : is_install_file(*summary)).has_value(), c.install);
    EXPECT_EQ(summary->mkdir_shape, c.mkdir_shape);
    EXPECT_EQ(summary->owner_only, c.owner_only);
    EXPECT_EQ(finding_text(permission_finding(*summary, ProtectionRule::Private, dir)), std::string_view(c.finding));
    if (c.is_private) {
      // Folders are done at this point, because check_private_file is meant for files; the ||
      // keeps it from being called for them.
      EXPECT_TRUE(dir || check_private_file(open_no_follow(path.string()).value()));
      continue;
    }
    std::string error;
    if (dir || summary->reparse_point || summary->links != 1) {
      error = runtime::format_diagnostics(
          finding_error(*summary, ProtectionRule::Private, RuntimeCheckCode::HomeUnprotected, path.string()));
    } else {
      error = runtime::format_diagnostics(check_private_file(open_no_follow(path.string()).value()).error());
    }
    // For example, the 0777 folder gives class=runtime.home_unprotected reason=foreign_ace and the
    // 0620 file class=runtime.unknown with the same reason. The symlink and the hard link have a
    // class of their own and so bring their whole text in the table.
    const std::string plain = (dir ? "class=runtime.home_unprotected reason=" : "class=runtime.unknown reason=") +
                              std::string(c.finding) + " kind=PermissionDenied";
    EXPECT_EQ(error, c.diagnostics ? c.diagnostics : plain);
  }
}

TEST_F(RealObjects, install_findings_name_what_others_may_change) {
  const auto finding_of = [&](const fs::path& p) {
    const ObjectHandle h = open_no_follow(p.string()).value();
    // Generic because the folder and the file inspection return different record types, while the
    // conditional below needs one common type.
    const auto verdict = [](const auto& record) {
      return record ? std::string("pass") : runtime::format_diagnostics(record.error());
    };
    return fs::is_directory(p) ? verdict(inspect_install_folder(h, p.string(), false))
                               : verdict(inspect_install_file(h, p.string()));
  };
  const std::string denied = "class=runtime.install_unprotected reason=";
  EXPECT_EQ(finding_of(file("install-0620", 0620)), denied + "foreign_ace kind=PermissionDenied");
  // Being readable by others does no harm to an installed file, in contrast to the private rule.
  EXPECT_EQ(finding_of(file("install-0604", 0604)), "pass");
  // Everybody may write to both folders, but the sticky bit keeps users from renaming or deleting
  // entries that belong to others. With it the folder passes; the same folder without it, 0777, is
  // refused.
  EXPECT_EQ(finding_of(folder("install-1777", 01777)), "pass");
  EXPECT_EQ(finding_of(folder("install-0777", 0777)), denied + "foreign_ace kind=PermissionDenied");
  // Others can only read at 0644, so the owner is the one thing wrong here: an owner can change
  // the mode at any time.
  const fs::path foreign = file("install-foreign", 0644);
  ASSERT_EQ(::chown(foreign.c_str(), kForeignUser, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(finding_of(foreign), denied + "foreign_owner kind=PermissionDenied");

  // A file's record carries its size and identity; an ancestor need only be a real folder.
  const fs::path payload = file("payload", 0644);
  const ObjectHandle h = open_no_follow(payload.string()).value();
  const FileRecord record = inspect_install_file(h, payload.string()).value();
  EXPECT_EQ(record.size, 1u);
  // The record and the expected identity come from the same handle, so both describe one object
  // whatever happens to the path.
  EXPECT_EQ(record.identity, file_identity(h).value());
  EXPECT_NE(record.last_written, 0u);
  const fs::path open_folder = folder("ancestor", 0777);
  // A 0777 folder was refused above, where the last argument was false; with true the grants no
  // longer count, but the object still has to be a folder, as the next check shows.
  EXPECT_TRUE(inspect_install_folder(open_no_follow(open_folder.string()).value(), open_folder.string(), true));
  EXPECT_EQ(runtime::format_diagnostics(
                inspect_install_folder(open_no_follow(payload.string()).value(), payload.string(), true).error()),
            denied + "wrong_object_type kind=PermissionDenied");
}

TEST_F(RealObjects, acl_grants_are_listed_as_they_are) {
  const fs::path p = folder("listed", 0750);
  // The mask is spelled out because setfacl would otherwise widen it to cover the rwx grant. Here
  // it cuts that grant down: 7 & 5 is 5. No default entry is given for the owner, so setfacl
  // copies the folder's own, which is where the 7 among the default entries comes from.
  acl(p, "u:12345:rwx,m::r-x,d:u:12345:r-x,d:g::---,d:o::---");
  const ProtectionSummary s = summary_of(p).value();
  struct Row {
    std::uint32_t mask;
    PC cls;
    std::uint8_t flags;
  };
  std::vector<Row> rows;
  for (const auto& e : s.entries) rows.push_back({e.mask, e.principal_class, e.ace_flags});
  // owner rwx, the named user through the mask r-x, the group r-x; then the default
  // entries: owner (classed by the folder's owner) and the named user. Empty ones are left out.
  const std::vector<Row> expected = {{7, PC::CurrentUser, 0}, {5, PC::Other, 0}, {5, PC::Other, 0},
                                     {7, PC::CurrentUser, 0x0B}, {5, PC::Other, 0x0B}};
  // Stops the test on a wrong count, since the loop and the checks after it index the entries
  // directly.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].mask, expected[i].mask) << i;
    EXPECT_EQ(rows[i].cls, expected[i].cls) << i;
    EXPECT_EQ(rows[i].flags, expected[i].flags) << i;
  }
  // Entry 0 is the owner's rwx and entry 1 the named user's grant after the mask. Entry 3 is the
  // owner's default entry, which applies to new children and not to this folder.
  EXPECT_TRUE(s.entries[0].control_capable);
  EXPECT_FALSE(s.entries[1].control_capable);
  EXPECT_TRUE(s.entries[3].inherit_only);
  // One is expected although a folder on common Linux file systems has at least two links, its
  // name and its own "." entry.
  EXPECT_EQ(s.links, 1u);
  EXPECT_TRUE(s.dacl_protected);
  EXPECT_EQ(s.acl_revision, 2);
  EXPECT_TRUE(s.caller_is_admin);
}

TEST_F(RealObjects, a_fifo_is_refused_and_never_opened) {
  const fs::path fifo = temp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, and there is none here, so a plain open would
  // hang the test instead of failing it.
  const auto opened = open_no_follow(fifo.string());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(runtime::is_generic_refusal(opened.error()));
}

TEST_F(RealObjects, a_root_owned_folder_is_not_private_to_another_user) {
  Probe probe;
  const fs::path owned = folder("root-owned", 0700);
  // Sets the group as well, replacing the foreign one that the folder helper gave it.
  ASSERT_EQ(::chown(owned.c_str(), 0, 0), 0);
  EXPECT_EQ(probe.run({"inspect", owned.string()}, kAsNobody),
            "finding=administrators_owner error=class=runtime.home_unprotected reason=administrators_owner "
            "kind=PermissionDenied");
  // Granted to the user in full, it would be private but for root's ownership,
  // which only an administrator can change.
  acl(owned, "u:65534:rwx");
  // The finding stays the same and only the error moves, from home_unprotected to
  // home_repair_failed; os=13 is EACCES on Linux.
  EXPECT_EQ(probe.run({"inspect", owned.string()}, kAsNobody),
            "finding=administrators_owner error=class=runtime.home_repair_failed reason=repair_denied os=13 "
            "kind=PermissionDenied");
}

TEST(Summaries, acls_that_do_not_decode_are_refused_and_unknown_tags_listed) {
  // Builds the bytes by hand, low byte first: a version of 4 bytes, then 8 bytes an entry for tag,
  // permissions and id. The four entries below make 4 + 4 * 8 = 36 bytes.
  const auto acl_bytes = [](std::vector<std::array<std::uint32_t, 3>> entries, std::uint32_t version = 2) {
    std::string out;
    const auto put = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(version, 4);
    for (const auto& [tag, perm, id] : entries) {
      put(tag, 2);
      put(perm, 2);
      put(id, 4);
    }
    return out;
  };
  PosixObjectFacts facts;
  facts.mode = 0600;
  facts.uid = 1000;
  // Four entries go in and two come out. Those with permission 0 are left out, which leaves tag
  // 0x01 with 6 and, second, tag 0x40 with 7, kept as Unsupported so that the private rule can
  // refuse it.
  facts.access_acl = acl_bytes({{0x01, 6, ~0u}, {0x04, 0, ~0u}, {0x40, 7, 5}, {0x20, 0, ~0u}});
  const ProtectionSummary s = summarize_posix(facts, 1000, false).value();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[1].kind, EntryKind::Unsupported);
  EXPECT_EQ(finding_text(permission_finding(s, ProtectionRule::Private, false)), std::string_view("deny_or_unsupported_ace"));

  // In turn: another version, a permission value above the rwx maximum of 7, three bytes where the
  // version alone takes four, and one byte left over after a whole entry (4 + 8 + 1 = 13).
  for (const std::string& bad : {acl_bytes({{0x01, 6, ~0u}}, 1), acl_bytes({{0x01, 8, ~0u}}), std::string("\x02\0\0", 3),
                                 acl_bytes({{0x01, 6, ~0u}}) + "x"}) {
    facts.access_acl = bad;
    const auto refused = summarize_posix(facts, 1000, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(runtime::is_generic_refusal(refused.error()));
  }
  // Without permission bits there is no entry at all.
  facts.access_acl.reset();
  // With the ACL gone the entries come from the mode, and 0 yields none. An empty list is a
  // finding of its own and does not count as private.
  facts.mode = 0;
  EXPECT_EQ(finding_text(permission_finding(summarize_posix(facts, 1000, false).value(), ProtectionRule::Private, false)),
            std::string_view("empty_dacl"));
}

}  // namespace
}  // namespace vorn::protection
