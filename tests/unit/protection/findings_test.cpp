// The rules and findings over made-up summaries, shapes only Windows produces
// included (logon sessions, TrustedInstaller, deny and inherited entries).

#include <gtest/gtest.h>

#include <cerrno>

#include "protection/rules.hpp"
#include "protection/windows_sid.hpp"
#include "runtime_error/diagnostics.hpp"

namespace vorn::protection {
namespace {

using PC = PrincipalClass;
using F = PermissionFinding;
using R = ProtectionRule;

// The rights an entry grants, which entry() turns into a mask and three booleans. Both write_data
// and control count as able to write, but only full and control count as able to change the
// object's protection.
enum class Access { full, read, write_data, control };

// Builds one access entry whose fields agree with each other, as the rules may look at the raw
// flags and mask or at the booleans. Without further arguments it is an explicit, allowed entry
// with full control.
AccessEntrySummary entry(PC cls, Access access = Access::full, std::uint8_t flags = 0,
                         EntryKind kind = EntryKind::Allowed) {
  AccessEntrySummary e;
  e.kind = kind;
  e.principal_class = cls;
  e.ace_flags = flags;
  // This and inherit_only come from ace_flags, so a case sets them through flags alone.
  e.inherited = (flags & kInherited) != 0;
  e.inherit_only = (flags & kInheritOnly) != 0;
  e.full_control = access == Access::full;
  e.write_capable = access != Access::read;
  e.control_capable = access == Access::full || access == Access::control;
  // There is one mask for each Access value; a new value needs its own branch here, or it falls
  // into the last one, that of control.
  e.mask = access == Access::full ? 0x1F01FF : access == Access::read ? 0x120089 : access == Access::write_data ? 0x2 : 0x40000;
  return e;
}

// An entry in the form of a logon session with read access. The class tells whose session it is:
// LogonSession for the current one, Other for a different one.
AccessEntrySummary logon(PC cls) {
  AccessEntrySummary e = entry(cls, Access::read);
  e.logon_session_form = true;
  return e;
}

// Only the entries, the object type and the owner are set. The rest keeps the defaults of
// ProtectionSummary, with which the private home case passes, so each case changes just the field
// it is about.
ProtectionSummary folder(std::vector<AccessEntrySummary> entries, PC owner = PC::CurrentUser) {
  ProtectionSummary s;
  s.entries = std::move(entries);
  s.directory = true;
  s.owner_class = owner;
  return s;
}

ProtectionSummary file(std::vector<AccessEntrySummary> entries, PC owner = PC::CurrentUser) {
  ProtectionSummary s = folder(std::move(entries), owner);
  s.directory = false;
  return s;
}

// The summary is taken by value, so a base shared by several cases, such as inherited_trio, stays
// as it was. The parameter is F2 because F already names the findings.
template <class F2>
ProtectionSummary with(ProtectionSummary s, F2 change) {
  change(s);
  return s;
}

const AccessEntrySummary kUser = entry(PC::CurrentUser);
const AccessEntrySummary kSystem = entry(PC::LocalSystem);
const AccessEntrySummary kAdmins = entry(PC::Administrators);
// It is both foreign and inherited, and the cases below expect ForeignAce for it, so the foreign
// class is reported before the inheritance.
const AccessEntrySummary kUsersGroup = entry(PC::Other, Access::read, kInherited);

// Runs each summary through two paths, the finding and the verdict of the rule's own check, so
// that the reported reason and the decision cannot drift apart.
TEST(Findings, each_shape_gets_its_finding_and_rule_verdict) {
  const std::vector<std::uint8_t> app_packages = {1, 2, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0, 1, 0, 0, 0};  // S-1-15-2-1
  AccessEntrySummary packages = entry(PC::Other, Access::read);
  // Keeping the sid does not change the class: the case that uses this entry still ends in
  // ForeignAce.
  packages.sid = kept_entry_sid(EntryKind::Allowed, PC::Other, app_packages);
  ASSERT_TRUE(packages.sid.has_value());

  // Three inherited entries with full control on an unprotected list. Shared accepts them and
  // Private reports UnprotectedDacl; once the list is protected, Private reports InheritedAce
  // instead.
  const auto inherited_trio = with(folder({entry(PC::CurrentUser, Access::full, kInherited),
                                          entry(PC::LocalSystem, Access::full, kInherited),
                                          entry(PC::Administrators, Access::full, kInherited)}),
                                   [](auto& s) { s.dacl_protected = false; });
  // Several cases have more than one fault and so fix the order of the findings. A deny entry
  // comes before a foreign owner, a Users entry before a logon session, and another session before
  // the current one. Under Install, others may write into the folder but not control it, and an
  // entry that is inherit-only does not count because it does not apply to the folder itself.
  const struct {
    const char* name;
    ProtectionSummary summary;
    R rule;
    bool want_directory;
    F finding;
    // True exactly in the rows whose finding is Policy; a new row has to keep to that.
    bool passes;
  } cases[] = {
      {"private home", folder({kUser, kSystem, kAdmins}), R::Private, true, F::Policy, true},
      {"Users group entry", folder({kUser, kSystem, kAdmins, kUsersGroup}), R::Private, true, F::ForeignAce, false},
      {"current logon session", folder({kUser, logon(PC::LogonSession)}), R::Private, true, F::CurrentLogonSession, false},
      {"other logon session", folder({kUser, logon(PC::Other)}), R::Private, true, F::OtherLogonSession, false},
      {"both sessions", folder({kUser, logon(PC::LogonSession), logon(PC::Other)}), R::Private, true,
       F::OtherLogonSession, false},
      {"session and Users", folder({kUser, logon(PC::LogonSession), kUsersGroup}), R::Private, true, F::ForeignAce, false},
      {"deny entry before the owner test", folder({entry(PC::Other, Access::full, 0, EntryKind::Denied), kUser}, PC::Other),
       R::Private, true, F::DenyOrUnsupportedAce, false},
      {"unsupported entry", folder({kUser, entry(PC::Other, Access::full, 0, EntryKind::Unsupported)}), R::Shared, true,
       F::DenyOrUnsupportedAce, false},
      {"cloud inherited, unprotected", inherited_trio, R::Shared, true, F::Policy, true},
      {"local inherited, unprotected", inherited_trio, R::Private, true, F::UnprotectedDacl, false},
      {"inherited entries, protected",
       with(inherited_trio, [](auto& s) { s.dacl_protected = true; }), R::Private, true, F::InheritedAce, false},
      {"device with current session", folder({kUser, logon(PC::LogonSession)}), R::Shared, true, F::Policy, true},
      {"device with TrustedInstaller", folder({kUser, entry(PC::TrustedInstaller)}), R::Shared, true, F::ForeignAce, false},
      {"TrustedInstaller owner", folder({kUser}, PC::TrustedInstaller), R::Private, true, F::ForeignOwner, false},
      {"foreign owner, shared", folder({kUser}, PC::Other), R::Shared, true, F::ForeignOwner, false},
      {"empty dacl", folder({}), R::Private, true, F::EmptyDacl, false},
      {"empty dacl, shared", folder({}), R::Shared, true, F::EmptyDacl, false},
      {"user may only read", folder({entry(PC::CurrentUser, Access::read)}), R::Private, true, F::NoUserFullControl, false},
      {"user full control only inherit-only", folder({entry(PC::CurrentUser, Access::full, kInheritOnly)}), R::Private,
       true, F::NoUserFullControl, false},
      {"nobody in full control, shared", folder({entry(PC::LocalSystem, Access::read)}), R::Shared, true,
       F::NoFullControl, false},
      {"application packages entry kept, still Other", folder({kUser, packages}), R::Private, true, F::ForeignAce, false},
      {"file where a folder is expected", file({kUser}), R::Private, true, F::WrongObjectType, false},
      {"folder where a file is expected", folder({kUser}), R::Private, false, F::WrongObjectType, false},
      {"link", with(folder({kUser}), [](auto& s) { s.reparse_point = true; }), R::Private, true, F::ReparsePoint, false},
      {"hard links", with(file({kUser}), [](auto& s) { s.links = 2; }), R::Private, false, F::HardLinks, false},
      {"administrators owner, not elevated", folder({kUser, kAdmins}, PC::Administrators), R::Private, true,
       F::AdministratorsOwner, false},
      {"administrators owner, elevated",
       with(folder({kUser, kAdmins}, PC::Administrators), [](auto& s) { s.caller_is_admin = true; }), R::Private, true,
       F::Policy, true},
      {"install folder writable by Users", folder({kUser, entry(PC::Other, Access::write_data)}), R::Install, true,
       F::Policy, true},
      {"install folder controllable by Users", folder({kUser, entry(PC::Other, Access::control)}), R::Install, true,
       F::ForeignAce, false},
      {"install folder, inherit-only Users control", folder({kUser, entry(PC::Other, Access::control, kInheritOnly)}),
       R::Install, true, F::Policy, true},
      {"install folder of another owner", folder({kUser}, PC::Other), R::Install, true, F::ForeignOwner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts are compared instead of the enum values, so a failure shows which findings differ.
    EXPECT_EQ(finding_text(permission_finding(c.summary, c.rule, c.want_directory)),
              finding_text(c.finding));
    bool passes = false;
    // Each rule has its own check. The one for Install takes no object type, as it always judges a
    // folder. The verdict starts as false, so a rule without a branch here cannot pass unnoticed
    // where a pass is expected.
    switch (c.rule) {
      case R::Private: passes = is_private(c.summary, c.want_directory).has_value(); break;
      case R::Shared: passes = check_shared_object(c.summary, c.want_directory, "/h").has_value(); break;
      case R::Install: passes = is_install_folder(c.summary).has_value(); break;
    }
    EXPECT_EQ(passes, c.passes);
  }
}

TEST(Findings, the_install_file_rule_judges_write_access) {
  // Two results differ from the folder tables above. Others who may write data are refused on a
  // file, though Install lets them on a folder, and an empty list passes here, though Private and
  // Shared report EmptyDacl. Administrators may own the file without the caller being elevated.
  const struct {
    const char* name;
    ProtectionSummary summary;
    F finding;
    bool passes;
  } cases[] = {
      {"Users may write data", file({kUser, entry(PC::Other, Access::write_data)}), F::ForeignAce, false},
      {"Users may read", file({kAdmins, entry(PC::Other, Access::read)}, PC::Administrators), F::Policy, true},
      {"empty dacl", file({}), F::Policy, true},
      {"a folder", folder({kUser}), F::WrongObjectType, false},
      {"foreign owner", file({kUser}, PC::Other), F::ForeignOwner, false},
      {"deny entry", file({entry(PC::Other, Access::read, 0, EntryKind::Denied)}), F::DenyOrUnsupportedAce, false},
      {"link", with(file({kUser}), [](auto& s) { s.reparse_point = true; }), F::ReparsePoint, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finding_text(install_file_finding(c.summary)), finding_text(c.finding));
    EXPECT_EQ(is_install_file(c.summary).has_value(), c.passes);
  }
  // The general finding of the Install rule takes every object as a folder.
  EXPECT_EQ(permission_finding(file({kUser}), R::Install, false), F::WrongObjectType);
}

TEST(Findings, errors_name_the_class_path_and_finding) {
  using runtime::format_diagnostics;
  const auto users = folder({kUser, kSystem, kAdmins, kUsersGroup});
  // The class comes from the caller's code and the reason from the finding. The path appears only
  // in the display text, not in the diagnostics.
  const runtime::IoError foreign = finding_error(users, R::Private, RuntimeCheckCode::HomeUnprotected, "/h");
  EXPECT_EQ(format_diagnostics(foreign), "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied");
  EXPECT_EQ(runtime::display_text(foreign), "runtime.home_unprotected: /h");

  // Links and hard links are redirections whatever the caller's code.
  const auto link = with(folder({kUser}), [](auto& s) { s.reparse_point = true; });
  EXPECT_EQ(format_diagnostics(finding_error(link, R::Install, RuntimeCheckCode::InstallUnprotected, "/i")),
            "class=runtime.path_redirected reason=reparse_point kind=PermissionDenied");

  // Administrators own an otherwise private folder and this caller cannot take it over.
  const auto admin_owned = folder({kUser, kAdmins}, PC::Administrators);
  EXPECT_TRUE(is_admin_owned_private(admin_owned));
  const runtime::IoError denied = finding_error(admin_owned, R::Private, RuntimeCheckCode::HomeUnprotected, "/h");
  // The caller's HomeUnprotected gives way to a failed repair. The summary is made up and no
  // system call has failed, so os=13, which is EACCES, is supplied by finding_error itself.
  EXPECT_EQ(format_diagnostics(denied), "class=runtime.home_repair_failed reason=repair_denied os=13 kind=PermissionDenied");
  EXPECT_EQ(runtime::display_text(denied), "runtime.home_repair_failed: /h");
  // Either an elevated caller or a token whose owner class is Administrators is enough to end this
  // special case.
  EXPECT_FALSE(is_admin_owned_private(with(admin_owned, [](auto& s) { s.caller_is_admin = true; })));
  EXPECT_FALSE(is_admin_owned_private(with(admin_owned, [](auto& s) { s.token_owner_class = PC::Administrators; })));
  // Under the Shared rule the same folder is accepted: Administrators may own it.
  EXPECT_TRUE(check_shared_object(admin_owned, true, "/h").has_value());

  // Here the caller passes no code: the Shared check uses the home_unprotected class by itself,
  // also for the path /d.
  const auto shared_error = check_shared_object(folder({kUser, entry(PC::TrustedInstaller)}), true, "/d");
  ASSERT_FALSE(shared_error);
  EXPECT_EQ(format_diagnostics(shared_error.error()), "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied");

  // Only ENOENT turns into a missing payload. Another cause, such as EACCES below, keeps its
  // number and the unknown class.
  EXPECT_EQ(format_diagnostics(payload_missing_if_absent(runtime::IoError(platform::OsError{ENOENT}), "/p")),
            "class=runtime.payload_missing kind=NotFound");
  EXPECT_EQ(format_diagnostics(payload_missing_if_absent(runtime::IoError(platform::OsError{EACCES}), "/p")),
            "class=runtime.unknown os=13 kind=PermissionDenied");
  // For the same folder finding_error names foreign_ace, while is_private gives only a generic
  // refusal; a caller that wants the reason has to ask for the finding.
  EXPECT_TRUE(runtime::is_generic_refusal(is_private(users, true).error()));
}

TEST(Findings, windows_sids_are_read_from_their_bytes) {
  const std::vector<std::uint8_t> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const std::vector<std::uint8_t> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // Numbers after the authority are stored with the low byte first: 0x39, 0x30 is 0x3039, which is
  // the 12345 in the text expected below.
  const std::vector<std::uint8_t> session = {1, 3, 0, 0, 0, 0, 0, 5, 5, 0, 0, 0, 0x39, 0x30, 0, 0, 1, 0, 0, 0};
  // It has the length and authority of the session above and differs in the first number, 21
  // instead of 5, so length alone does not make a logon session.
  const std::vector<std::uint8_t> not_session = {1, 3, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(windows_sid_text(system), "S-1-5-18");
  EXPECT_EQ(windows_sid_text(session), "S-1-5-5-12345-1");
  // The second byte announces two numbers but the bytes stop after four, so there is no text
  // rather than a read past the end.
  EXPECT_EQ(windows_sid_text(std::vector<std::uint8_t>{1, 2, 0, 0}), std::nullopt);
  EXPECT_TRUE(is_logon_session_form(session));
  EXPECT_FALSE(is_logon_session_form(not_session));
  EXPECT_FALSE(is_logon_session_form(system));
  // The sid of this group is kept for a deny entry but not for an allowed one. A logon session's
  // sid is not kept when allowed, and an entry of a known class such as LocalSystem keeps none
  // even when denied.
  EXPECT_TRUE(kept_entry_sid(EntryKind::Denied, PC::Other, everyone).has_value());
  EXPECT_FALSE(kept_entry_sid(EntryKind::Allowed, PC::Other, everyone).has_value());
  EXPECT_FALSE(kept_entry_sid(EntryKind::Allowed, PC::Other, session).has_value());
  EXPECT_FALSE(kept_entry_sid(EntryKind::Denied, PC::LocalSystem, everyone).has_value());
}

}  // namespace
}  // namespace vorn::protection
