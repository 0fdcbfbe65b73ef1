/*
 * Judges one ProtectionSummary against the private, shared and install rules and, where a rule
 * refuses, picks the one finding to report. The predicates join all their conditions into a single
 * yes or no; the finding functions test similar conditions one by one in a fixed order, so the
 * first that fails becomes the reason text. No state is kept and no object is opened: the summary
 * passed in decides everything, and the finding must be asked of the same summary that was
 * refused. Both halves have to change together, because a condition added to a predicate alone
 * would be reported merely as Policy.
 */
#include "protection/rules.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace vorn::protection {
namespace {

using PC = PrincipalClass;
using runtime::FixedText;

// Indexed by the numeric value of PermissionFinding, so the order must follow the enum:
// ForeignOwner is 5 and selects "foreign_owner". An enumerator appended without a text here would
// index past the end.
constexpr std::array<FixedText, 17> kFindingTexts = {
    "reparse_point",         "hard_links",      "deny_or_unsupported_ace", "wrong_object_type",
    "administrators_owner",  "foreign_owner",   "foreign_ace",             "other_logon_session",
    "current_logon_session", "empty_dacl",      "no_user_full_control",    "no_full_control",
    "unprotected_dacl",      "inherited_ace",   "policy",                  "busy",
    "unreadable_acl"};

// The reason is dropped on purpose of shape: each failed predicate gives the same error, and the
// cause comes from the finding functions.
IoResult<void> refuse_unless(bool ok) {
  if (ok) return {};
  return std::unexpected(runtime::generic_refusal());
}

// False for an empty list.
template <class Pred>
bool any_entry(const ProtectionSummary& s, Pred pred) {
  return std::any_of(s.entries.begin(), s.entries.end(), pred);
}

// True for an empty list, which is why the private and shared rules test entries.empty()
// separately.
template <class Pred>
bool all_entries(const ProtectionSummary& s, Pred pred) {
  return std::all_of(s.entries.begin(), s.entries.end(), pred);
}

// One denial or one unsupported entry is enough to fail. The rules therefore reason about grants
// alone and need not weigh a grant against a denial.
bool all_allowed(const ProtectionSummary& s) {
  return all_entries(s, [](const AccessEntrySummary& e) { return e.kind == EntryKind::Allowed; });
}

// Inherit-only entries are skipped because they describe what new children receive, not access to
// this object. The full control must come from one entry; partial grants are not added up.
bool user_full_control(const ProtectionSummary& s) {
  return any_entry(s, [](const AccessEntrySummary& e) {
    return e.principal_class == PC::CurrentUser && !e.inherit_only && e.full_control;
  });
}

// Depends on the numbering of PrincipalClass: values 0 to 3 pass, TrustedInstaller (4) and Other
// (5) do not. LogonSession is 1 and so counts here, though private_entry_class rejects it.
bool known_full_control(const ProtectionSummary& s) {
  return any_entry(s, [](const AccessEntrySummary& e) {
    return e.principal_class <= PC::Administrators && !e.inherit_only && e.full_control;
  });
}

// Any count but one qualifies, zero included.
bool redirected(const ProtectionSummary& s) { return s.reparse_point || s.links != 1; }

// Ownership by Administrators is acceptable when the caller is an administrator or its token's
// owner class is Administrators. This is the remaining case, the exact opposite of the second half
// of owner_ok in is_private.
bool admin_owner_not_ours(const ProtectionSummary& s) {
  return s.owner_class == PC::Administrators && !s.caller_is_admin && s.token_owner_class != PC::Administrators;
}

bool private_entry_class(PC c) { return c == PC::CurrentUser || c == PC::LocalSystem || c == PC::Administrators; }

// The finding over a selection of unaccepted entries: none, a foreign principal,
// or only logon sessions (another one, or the current one alone).
template <class Select>
std::optional<PermissionFinding> foreign_entry_finding(const ProtectionSummary& s, Select selected) {
  // Flags are gathered over all entries before deciding, so the answer does not depend on entry
  // order. With one foreign principal and one other session selected, the result is ForeignAce.
  bool any = false, foreign = false, other_session = false;
  for (const auto& e : s.entries) {
    if (!selected(e)) continue;
    any = true;
    // An entry of class LogonSession is the current session; one with the session form but another
    // class is a different session. Without either mark it is a foreign principal.
    if (!e.logon_session_form && e.principal_class != PC::LogonSession) foreign = true;
    if (e.logon_session_form && e.principal_class != PC::LogonSession) other_session = true;
  }
  if (!any) return std::nullopt;
  if (foreign) return PermissionFinding::ForeignAce;
  if (other_session) return PermissionFinding::OtherLogonSession;
  return PermissionFinding::CurrentLogonSession;
}

bool other_live(const AccessEntrySummary& e) { return e.principal_class == PC::Other && !e.inherit_only; }

// For a folder the measure is control, for a file it is writing. A folder of mode 1777 lets others
// write but not control it, so it yields no finding here; a file that others may write does.
std::optional<PermissionFinding> install_foreign_finding(const ProtectionSummary& s, bool folder) {
  return foreign_entry_finding(s, [folder](const AccessEntrySummary& e) {
    return other_live(e) && (folder ? e.control_capable : e.write_capable);
  });
}

// The order decides which of several failures is named: owner, foreign entries, then the shape of
// the list. After the two owner tests, only CurrentUser or an acceptable Administrators owner is
// left.
PermissionFinding private_finding(const ProtectionSummary& s) {
  if (s.owner_class == PC::Other || s.owner_class == PC::LogonSession || s.owner_class == PC::LocalSystem ||
      s.owner_class == PC::TrustedInstaller) {
    return PermissionFinding::ForeignOwner;
  }
  if (admin_owner_not_ours(s)) return PermissionFinding::AdministratorsOwner;
  // This selection is the complement of private_entry_class and must stay so; otherwise a refused
  // entry would fall through to a later, misleading finding.
  if (auto f = foreign_entry_finding(s, [](const AccessEntrySummary& e) {
        return e.principal_class == PC::LogonSession || e.principal_class == PC::TrustedInstaller ||
               e.principal_class == PC::Other;
      })) {
    return *f;
  }
  // Must precede the full-control test, which an empty list fails too and would report as
  // NoUserFullControl.
  if (s.entries.empty()) return PermissionFinding::EmptyDacl;
  if (!user_full_control(s)) return PermissionFinding::NoUserFullControl;
  if (!s.dacl_protected) return PermissionFinding::UnprotectedDacl;
  if (any_entry(s, [](const AccessEntrySummary& e) { return e.inherited; })) return PermissionFinding::InheritedAce;
  return PermissionFinding::Policy;
}

// Inherited entries and an unprotected list are no failures under this rule, so neither finding
// appears. Logon-session entries are accepted as well, matching the `<= Administrators` test in
// shared_conditions.
PermissionFinding shared_finding(const ProtectionSummary& s) {
  if (s.owner_class != PC::CurrentUser && s.owner_class != PC::Administrators) return PermissionFinding::ForeignOwner;
  if (s.entries.empty()) return PermissionFinding::EmptyDacl;
  if (auto f = foreign_entry_finding(s, [](const AccessEntrySummary& e) {
        return e.principal_class == PC::TrustedInstaller || e.principal_class == PC::Other;
      })) {
    return *f;
  }
  if (!known_full_control(s)) return PermissionFinding::NoFullControl;
  return PermissionFinding::Policy;
}

// Used by both is_shared_folder and check_shared_object, so the two cannot drift apart; they
// differ only in the type they ask for.
bool shared_conditions(const ProtectionSummary& s, bool want_directory) {
  return !s.reparse_point && all_allowed(s) && s.directory == want_directory && s.links == 1 &&
         (s.owner_class == PC::CurrentUser || s.owner_class == PC::Administrators) && !s.entries.empty() &&
         known_full_control(s) &&
         all_entries(s, [](const AccessEntrySummary& e) { return e.principal_class <= PC::Administrators; });
}

}  // namespace

FixedText finding_text(PermissionFinding finding) { return kFindingTexts[static_cast<std::size_t>(finding)]; }

// The finding survives even when the code is replaced: a file with two links checked with
// HomeUnprotected gives PathRedirected with the reason "hard_links".
IoError protection_error(const ProtectionSummary& s, RuntimeCheckCode code, std::string_view path,
                         PermissionFinding finding) {
  return runtime::with_reason(runtime::runtime_error(redirected(s) ? RuntimeCheckCode::PathRedirected : code, path),
                              finding_text(finding));
}

// On Linux a user's own file of mode 0600 yields one entry with full control and passes. Mode 0640
// with an ordinary group adds a grant of class Other and fails, and mode 0400 fails for want of
// full control.
IoResult<void> is_private(const ProtectionSummary& s, bool want_directory) {
  const bool owner_ok =
      s.owner_class == PC::CurrentUser ||
      (s.owner_class == PC::Administrators && (s.caller_is_admin || s.token_owner_class == PC::Administrators));
  return refuse_unless(!s.reparse_point && all_allowed(s) && s.directory == want_directory && s.links == 1 &&
                       owner_ok && s.dacl_protected && !s.entries.empty() && user_full_control(s) &&
                       all_entries(s, [](const AccessEntrySummary& e) {
                         return !e.inherited && private_entry_class(e.principal_class);
                       }));
}

IoResult<void> is_shared_folder(const ProtectionSummary& s) { return refuse_unless(shared_conditions(s, true)); }

// Neither full control nor a non-empty list is required, and others may read: a root-owned file of
// mode 0755 passes. What fails is an owner of class Other or a live grant that lets Other write.
IoResult<void> is_install_file(const ProtectionSummary& s) {
  return refuse_unless(!s.reparse_point && all_allowed(s) && !s.directory && s.links == 1 &&
                       s.owner_class != PC::Other &&
                       !any_entry(s, [](const AccessEntrySummary& e) { return other_live(e) && e.write_capable; }));
}

// Asks about control where the file rule asks about writing. A root-owned folder of mode 1777 with
// group 0 passes, while mode 0777 fails because others could remove entries.
IoResult<void> is_install_folder(const ProtectionSummary& s) {
  return refuse_unless(!s.reparse_point && all_allowed(s) && s.directory && s.links == 1 &&
                       s.owner_class != PC::Other &&
                       !any_entry(s, [](const AccessEntrySummary& e) { return other_live(e) && e.control_capable; }));
}

std::optional<PermissionFinding> passage_finding(const ProtectionSummary& s) {
  if (s.reparse_point) return PermissionFinding::ReparsePoint;
  if (s.links != 1) return PermissionFinding::HardLinks;
  if (!s.directory) return PermissionFinding::WrongObjectType;
  return std::nullopt;
}

// Apart from owner and type the conditions repeat those of is_private, so a change there belongs
// here too. The type is left out, and files and folders both qualify.
bool is_admin_owned_private(const ProtectionSummary& s) {
  return admin_owner_not_ours(s) && !s.reparse_point && all_allowed(s) && s.links == 1 && s.dacl_protected &&
         !s.entries.empty() && user_full_control(s) && all_entries(s, [](const AccessEntrySummary& e) {
           return !e.inherited && private_entry_class(e.principal_class);
         });
}

// Meant for a summary that already failed its rule: one that meets every condition would still get
// Policy. Links, unsupported entries and type come first because they apply under each rule.
PermissionFinding permission_finding(const ProtectionSummary& s, ProtectionRule rule, bool want_directory) {
  if (s.reparse_point) return PermissionFinding::ReparsePoint;
  if (s.links != 1) return PermissionFinding::HardLinks;
  if (!all_allowed(s)) return PermissionFinding::DenyOrUnsupportedAce;
  // Install here covers folders alone, so a false `want_directory` is overridden; install files go
  // through install_file_finding.
  if (rule == ProtectionRule::Install) want_directory = true;
  if (s.directory != want_directory) return PermissionFinding::WrongObjectType;
  switch (rule) {
    case ProtectionRule::Private: return private_finding(s);
    case ProtectionRule::Shared: return shared_finding(s);
    case ProtectionRule::Install:
      if (s.owner_class == PC::Other) return PermissionFinding::ForeignOwner;
      return install_foreign_finding(s, s.directory).value_or(PermissionFinding::Policy);
  }
  // Each case above returns, so this is reached only by a value outside the enumerators.
  return PermissionFinding::Policy;
}

// Keeps the order of permission_finding but passes false for the folder, so a grant to Other
// counts as soon as it allows writing.
PermissionFinding install_file_finding(const ProtectionSummary& s) {
  if (s.reparse_point) return PermissionFinding::ReparsePoint;
  if (s.links != 1) return PermissionFinding::HardLinks;
  if (!all_allowed(s)) return PermissionFinding::DenyOrUnsupportedAce;
  if (s.directory) return PermissionFinding::WrongObjectType;
  if (s.owner_class == PC::Other) return PermissionFinding::ForeignOwner;
  return install_foreign_finding(s, false).value_or(PermissionFinding::Policy);
}

// An object private except for its Administrators owner gets HomeRepairFailed instead of the
// caller's `code`, with "repair_denied" in place of a finding. The predicate must run first, or
// the same object would be reported as "administrators_owner".
IoError finding_error(const ProtectionSummary& s, ProtectionRule rule, RuntimeCheckCode code, std::string_view path,
                      bool want_directory) {
  if (rule == ProtectionRule::Private && is_admin_owned_private(s)) {
    // Only an administrator could make this object private.
    return runtime::check_failure(IoError(platform::access_denied_error()), RuntimeCheckCode::HomeRepairFailed, path,
                                  "repair_denied");
  }
  return protection_error(s, code, path, permission_finding(s, rule, want_directory));
}

// The finding is worked out only after a refusal, with the same `want_directory`, so the reason
// fits the type that was asked for.
IoResult<void> check_shared_object(const ProtectionSummary& s, bool want_directory, std::string_view path) {
  if (shared_conditions(s, want_directory)) return {};
  return std::unexpected(protection_error(s, RuntimeCheckCode::HomeUnprotected, path,
                                          permission_finding(s, ProtectionRule::Shared, want_directory)));
}

// The NotFound error is replaced, not wrapped: only the new code and `path` remain.
IoError payload_missing_if_absent(IoError error, std::string_view path) {
  if (error.kind() != runtime::ErrorKind::NotFound) return error;
  return runtime::runtime_error(RuntimeCheckCode::PayloadMissing, path);
}

}  // namespace vorn::protection
