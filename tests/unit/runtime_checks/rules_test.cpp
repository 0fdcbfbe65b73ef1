// The pure rules of the runtime checks: verbatim prefixes, kind codes and the
// entries built from errors, the repair's skip rules over path texts, the install
// folder verdict, and the diagnostics' inheritance rules over made-up summaries,
// Windows-only shapes included.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "check_entries.hpp"
#include "daemon/runtime_check_rules.hpp"

namespace {

using namespace vorn::desktop::daemon;
using vorn::protection::AccessEntrySummary;
using vorn::protection::PosixObjectFacts;
using vorn::protection::EntryKind;
using vorn::protection::PrincipalClass;
using vorn::protection::ProtectionSummary;
using vorn::runtime::RuntimeCheckCode;

TEST(RuntimeCheckRules, verbatim_prefixes_are_stripped_and_other_paths_come_back_unchanged) {
  // Only two forms are rewritten: a drive letter with its colon loses the prefix, and `UNC\`
  // becomes a plain `\\`. `\\?\C` has a letter but no colon and the volume form has no drive, so
  // both must come back whole, since cutting them would leave a different path.
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\Program Files\Vorn)", R"(C:\Program Files\Vorn)"},
      {R"(\\?\UNC\srv\share\Vorn)", R"(\\srv\share\Vorn)"},
      {"/opt/vorn", "/opt/vorn"},
      {R"(\\?\Volume{x}\Vorn)", R"(\\?\Volume{x}\Vorn)"},
      {R"(\\?\C)", R"(\\?\C)"},
      {R"(C:\Vorn)", R"(C:\Vorn)"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_verbatim_prefix(in), out) << in;
}

TEST(RuntimeCheckRules, every_kind_has_its_code_and_kind_7_tells_a_denied_repair) {
  const std::pair<RuntimeCheckCode, std::string_view> table[] = {
      {RuntimeCheckCode::InstallUnprotected, "runtime.install_unprotected"},
      {RuntimeCheckCode::PathRedirected, "runtime.path_redirected"},
      {RuntimeCheckCode::PayloadMissing, "runtime.payload_missing"},
      {RuntimeCheckCode::PayloadTampered, "runtime.payload_tampered"},
      {RuntimeCheckCode::SignatureInvalid, "runtime.signature_invalid"},
      {RuntimeCheckCode::VersionMismatch, "runtime.version_mismatch"},
      {RuntimeCheckCode::HomeUnprotected, "runtime.home_unprotected"},
      {RuntimeCheckCode::HomeRepairFailed, "runtime.home_repair_failed"},
      {RuntimeCheckCode::RegisteredManual, "runtime.registered_manual"},
      {RuntimeCheckCode::HomeRegisteredElsewhere, "runtime.home_registered_elsewhere"},
      {RuntimeCheckCode::DowngradeRefused, "runtime.downgrade_refused"},
      {RuntimeCheckCode::Unknown, "runtime.unknown"},
  };
  // With the flag false, each kind maps to its own code, the failed home repair included.
  for (const auto& [kind, code] : table) EXPECT_EQ(runtime_check_code(kind, false), code);
  EXPECT_EQ(runtime_check_code(RuntimeCheckCode::HomeRepairFailed, true), "runtime.home_repair_denied");
  // The reason counts for kind 7 alone.
  EXPECT_EQ(runtime_check_code(RuntimeCheckCode::HomeUnprotected, true), "runtime.home_unprotected");
}

TEST(RuntimeCheckRules, a_failed_entry_takes_the_carried_kind_and_detail_else_the_default_kind_and_the_text) {
  namespace rt = vorn::runtime;
  // The error carries the reason "repair_denied", yet its row below expects
  // runtime.home_repair_failed: entries built from errors do not look at the reason.
  const auto denied = rt::with_reason(rt::runtime_error(RuntimeCheckCode::HomeRepairFailed, "/h"), "repair_denied");
  // Where an error carries a kind, the default beside it is a different one, so a mix-up of the
  // two shows. The last two rows carry no kind: ENOENT takes the default HomeUnprotected, and its
  // display text becomes the detail.
  const struct {
    rt::IoError error;
    RuntimeCheckCode default_kind;
    RuntimeCheck entry;
  } cases[] = {
      {rt::runtime_error(RuntimeCheckCode::PayloadMissing, "/p"), RuntimeCheckCode::Unknown,
       {"payload", false, "runtime.payload_missing", "/p"}},
      // Kind 7 never tells a denied repair here.
      {denied, RuntimeCheckCode::HomeUnprotected, {"payload", false, "runtime.home_repair_failed", "/h"}},
      // A class whose detail was dropped gives no detail.
      {rt::with_check_denied(rt::runtime_error(RuntimeCheckCode::PayloadTampered, "/p"), "payload.file"),
       RuntimeCheckCode::Unknown, {"payload", false, "runtime.payload_tampered", std::nullopt}},
      {rt::generic_refusal(), RuntimeCheckCode::InstallUnprotected,
       {"payload", false, "runtime.install_unprotected", "unprotected Windows runtime object"}},
      {rt::IoError(vorn::platform::OsError{ENOENT}), RuntimeCheckCode::HomeUnprotected,
       {"payload", false, "runtime.home_unprotected", rt::display_text(rt::IoError(vorn::platform::OsError{ENOENT}))}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_entry_from_error("payload", c.error, c.default_kind), c.entry) << rt::display_text(c.error);
  }
}

TEST(RuntimeCheckRules, the_repair_skips_shallow_folders_well_known_roots_and_what_lies_above_them) {
  // The values are untidy on purpose: HOME ends in a slash and XDG_DATA_HOME has a capital letter,
  // so the cases hold only if the roots are normalised like the paths.
  const std::map<std::string, std::string> env = {
      {"HOME", "/home/ann/"}, {"XDG_DATA_HOME", "/srv/Data/share"}, {"XDG_CACHE_HOME", "/var/cache/ann"}};
  // The lookup is passed in, so the roots come from this map and not from the environment of the
  // test process. A name missing from the map counts as unset.
  const RepairRoots roots = repair_roots([&](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    return found == env.end() ? std::nullopt : std::optional(found->second);
  });
  EXPECT_EQ(roots.home, "/home/ann");
  // A path is skipped when it is relative, has fewer than two names, equals a root, lies above
  // one, or sits directly in HOME. For example, /srv/Data/share is normalised to /srv/data/share;
  // /srv/data lies above it and is skipped, while /srv/data/share/vorn/app lies below it and may
  // be repaired.
  const std::pair<std::string, bool> cases[] = {
      {"/vorn", true},                       // the root and one name
      {"/", true},
      {"relative/vorn/app", true},
      {"/opt/vorn", false},                  // the root and two names
      {"/opt/vorn/", false},
      {"/usr", true},                        // a fixed root itself
      {"/usr/local", true},
      {"/usr/lib/vorn", false},              // below a fixed root
      {"/home/ann", true},                   // HOME itself
      {"/home", true},                       // above HOME
      {"/home/ann/vorn", true},              // its parent is HOME
      {"/home/ann/apps/vorn", false},
      {"/srv/data", true},                   // above XDG_DATA_HOME, in another letter case
      {"/srv/data/share/vorn/app", false},
      {"/var/cache", true},                  // above a set root; /var is a root too
      {"/tmp", true},
      {"/tmp/vorn/app", false},
  };
  for (const auto& [path, skipped] : cases) EXPECT_EQ(install_repair_skipped(path, true, roots), skipped) << path;
  // The same path passed above with true, so the second argument alone turns the result: without a
  // real runtime folder nothing is repaired, wherever the folder lies.
  EXPECT_TRUE(install_repair_skipped("/opt/vorn", false, roots)) << "no real runtime folder";
}

// Folding case can only make more paths match a root, so on a case-sensitive file system it leads
// to more skips, never to more repairs. The lone "/" keeps its separator, as stripping it would
// leave an empty text.
TEST(RuntimeCheckRules, normalised_texts_lose_trailing_separators_and_upper_case_letters) {
  EXPECT_EQ(normalised_path_text("/Opt/Vorn//"), "/opt/vorn");
  EXPECT_EQ(normalised_path_text(R"(C:\Program Files\)"), R"(c:\program files)");
  EXPECT_EQ(normalised_path_text("/"), "/");
}

// Sets only what the install verdict cases vary. The ACE flags and the inherited mark keep their
// defaults; `windows_entry` below fills those in for the tests that depend on them.
AccessEntrySummary entry(PrincipalClass who, bool full, EntryKind kind = EntryKind::Allowed,
                         bool inherit_only = false) {
  AccessEntrySummary e;
  e.principal_class = who;
  e.full_control = full;
  e.kind = kind;
  e.inherit_only = inherit_only;
  return e;
}

// The defaults describe a folder of the current user with inheritance off, so a case names only
// what departs from that.
ProtectionSummary summary(std::vector<AccessEntrySummary> entries, PrincipalClass owner = PrincipalClass::CurrentUser,
                          bool dacl_protected = true) {
  ProtectionSummary s;
  s.entries = std::move(entries);
  s.owner_class = owner;
  s.dacl_protected = dacl_protected;
  s.directory = true;
  return s;
}

TEST(RuntimeCheckRules, the_verdict_over_summaries_is_protected_not_ours_or_repairable) {
  using P = PrincipalClass;
  const auto user = entry(P::CurrentUser, true);
  const auto system = entry(P::LocalSystem, true);
  const auto admins = entry(P::Administrators, true);
  // The list is judged before the owner: a sound list is Protected even when Administrators own
  // the folder. Only a list that fails brings in the owner, giving Repairable for the current user
  // and NotOurs for anyone else. So the same user and Other entries are Repairable under one owner
  // and NotOurs under another.
  const std::pair<ProtectionSummary, InstallVerdict> cases[] = {
      // A Linux 0700 folder, and the Windows three-entry list.
      {summary({user}), InstallVerdict::Protected},
      {summary({user, system, admins}), InstallVerdict::Protected},
      // A group of root reading it still leaves it protected.
      {summary({user, entry(P::Administrators, false)}), InstallVerdict::Protected},
      // Someone else reading it (0755).
      {summary({user, entry(P::Administrators, false), entry(P::Other, false)}), InstallVerdict::Repairable},
      {summary({user, entry(P::Other, false)}, P::Other), InstallVerdict::NotOurs},
      // Windows shapes: inherited entries, a deny entry, an unsupported one, a
      // logon-session or TrustedInstaller holder, the user's grant inherit-only or
      // short of full control, no entry at all.
      {summary({user, system, admins}, P::CurrentUser, false), InstallVerdict::Repairable},
      {summary({user, entry(P::Other, false, EntryKind::Denied)}), InstallVerdict::Repairable},
      {summary({user, entry(P::CurrentUser, true, EntryKind::Unsupported)}), InstallVerdict::Repairable},
      {summary({user, entry(P::LogonSession, true)}), InstallVerdict::Repairable},
      {summary({user, entry(P::TrustedInstaller, true)}, P::TrustedInstaller), InstallVerdict::NotOurs},
      {summary({entry(P::CurrentUser, true, EntryKind::Allowed, true), system}), InstallVerdict::Repairable},
      {summary({entry(P::CurrentUser, false), system}), InstallVerdict::Repairable},
      {summary({}, P::Administrators), InstallVerdict::NotOurs},
      // Protected whoever owns it.
      {summary({user, system}, P::Administrators), InstallVerdict::Protected},
  };
  int row = 0;
  for (const auto& [s, verdict] : cases) EXPECT_EQ(install_folder_verdict(s), verdict) << "row " << row++;
}

// The kernel's ACL xattr form: version 2, then {tag, perm, id} entries.
std::string acl(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  std::string out;
  // Writes the low byte first, as the kernel's format is little-endian whatever the host. For
  // example, put(65534, 4) appends fe ff 00 00.
  const auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  // Each entry takes 2 + 2 + 4 = 8 bytes after the 4-byte version, so a list of five entries is 44
  // bytes long. No padding may slip in, which is why the fields are written one by one and not
  // copied from a struct.
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return out;
}

// A folder as the Linux inspection summarises it, for the current user 1000.
ProtectionSummary posix_folder(std::uint32_t mode, std::uint32_t uid = 1000, bool symlink = false,
                               std::optional<std::string> access_acl = std::nullopt) {
  PosixObjectFacts facts;
  // The facts describe the object itself without following it, so a link is not a directory as
  // well.
  facts.directory = !symlink;
  facts.symlink = symlink;
  facts.mode = mode;
  facts.uid = uid;
  facts.gid = 1000;
  facts.access_acl = std::move(access_acl);
  auto s = vorn::protection::summarize_posix(facts, 1000, false);
  // EXPECT is used because ASSERT needs a function returning void. On failure an empty summary
  // goes back and the caller's remaining cases still run.
  EXPECT_TRUE(s);
  return s ? *s : ProtectionSummary{};
}

// Both marks are derived from the flags, so the booleans and the raw byte cannot disagree within a
// test entry.
AccessEntrySummary windows_entry(PrincipalClass who, bool full, std::uint8_t flags) {
  AccessEntrySummary e = entry(who, full);
  e.ace_flags = flags;
  e.inherited = (flags & vorn::protection::kInherited) != 0;
  e.inherit_only = (flags & vorn::protection::kInheritOnly) != 0;
  return e;
}

TEST(RuntimeCheckRules, the_home_passes_on_its_protection_when_owner_only_or_with_the_three_inheritable_entries) {
  using P = PrincipalClass;
  // Both flags are needed for files and subfolders alike to inherit an entry; either one alone
  // covers only one of the two.
  constexpr std::uint8_t oi_ci = vorn::protection::kObjectInherit | vorn::protection::kContainerInherit;
  const auto user = windows_entry(P::CurrentUser, true, oi_ci);
  const auto system = windows_entry(P::LocalSystem, true, oi_ci);
  const auto admins = windows_entry(P::Administrators, true, oi_ci);
  // The entry with id 65534 grants that user full access, and the mask of 7 lets it through. A
  // folder carrying this list can show 0700 for owner and others and still be open to somebody
  // else, so the mode is not enough to judge by.
  const auto named_user = acl({{0x01, 7, ~0u}, {0x02, 7, 65534}, {0x04, 0, ~0u}, {0x10, 7, ~0u}, {0x20, 0, ~0u}});
  // On Windows all three entries are required, each with full control, both inherit flags, and set
  // on the folder itself. Each failing row breaks one of these: a missing entry, a lost
  // object-inherit flag, an inherited entry, or an inherit-only one, which applies to children but
  // not to the home.
  const struct {
    ProtectionSummary summary;
    AccessModel model;
    bool inheritable;
  } cases[] = {
      {posix_folder(0700), AccessModel::Posix, true},
      {posix_folder(0755), AccessModel::Posix, false},  // as mkdir made it
      {posix_folder(0500), AccessModel::Posix, false},  // the owner without full access
      {posix_folder(0700, 1001), AccessModel::Posix, false},
      {posix_folder(0700, 1000, false, named_user), AccessModel::Posix, false},
      {posix_folder(0777, 1000, true), AccessModel::Posix, false},
      {summary({user, system, admins}), AccessModel::Windows, true},
      {summary({user, system, admins}, P::CurrentUser, false), AccessModel::Windows, false},
      {summary({user, system}), AccessModel::Windows, false},
      {summary({user, system, windows_entry(P::Administrators, true, vorn::protection::kContainerInherit)}),
       AccessModel::Windows, false},
      {summary({windows_entry(P::CurrentUser, true, oi_ci | vorn::protection::kInherited), system, admins}),
       AccessModel::Windows, false},
      {summary({windows_entry(P::CurrentUser, true, oi_ci | vorn::protection::kInheritOnly), system, admins}),
       AccessModel::Windows, false},
      {summary({windows_entry(P::CurrentUser, false, oi_ci), system, admins}), AccessModel::Windows, false},
      // The Windows test never passes a POSIX summary: nothing there is LocalSystem.
      {posix_folder(0700), AccessModel::Windows, false},
  };
  int row = 0;
  // The model chooses the rule, not the summary. The first and last rows hold the same 0700 folder
  // and differ only in the model, and only the POSIX rule passes it.
  for (const auto& c : cases) EXPECT_EQ(home_list_inheritable(c.summary, c.model), c.inheritable) << "row " << row++;
}

TEST(RuntimeCheckRules, profiles_keep_the_protection_as_a_link_owner_only_inherited_or_protected) {
  using P = PrincipalClass;
  constexpr std::uint8_t oi_ci = vorn::protection::kObjectInherit | vorn::protection::kContainerInherit;
  // The named user gets only read and search here, which 0755 already gives to everyone. The row
  // still fails, so an extra named entry counts by being there, not by what it adds.
  const auto named_user = acl({{0x01, 7, ~0u}, {0x02, 5, 65534}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 5, ~0u}});
  const auto inherited_user = windows_entry(P::CurrentUser, true, oi_ci | vorn::protection::kInherited);
  const auto inherited_system = windows_entry(P::LocalSystem, true, oi_ci | vorn::protection::kInherited);
  // No entries and no protection: nothing but the link mark can let this summary pass. The last
  // row, an empty list without the mark, fails.
  ProtectionSummary reparse = summary({}, P::CurrentUser, false);
  reparse.reparse_point = true;
  // Looser than the test for the home: 0755 and links pass. Write access for group or others fails
  // (0775, 0757, 0777), as does an owner short of full access (0600) or another owner. On Windows
  // a list with inheritance on must consist of inherited entries, while a protected list may hold
  // its own; in both, the user needs full control.
  const struct {
    ProtectionSummary summary;
    AccessModel model;
    bool fine;
  } cases[] = {
      {posix_folder(0700), AccessModel::Posix, true},
      {posix_folder(0755), AccessModel::Posix, true},  // the mkdir shape: what a new folder inherits
      {posix_folder(0777, 1000, true), AccessModel::Posix, true},
      {posix_folder(0777), AccessModel::Posix, false},
      {posix_folder(0775), AccessModel::Posix, false},
      {posix_folder(0757), AccessModel::Posix, false},
      {posix_folder(0755, 1000, false, named_user), AccessModel::Posix, false},
      {posix_folder(0700, 1001), AccessModel::Posix, false},
      {posix_folder(0600), AccessModel::Posix, false},
      {summary({inherited_user, inherited_system}, P::CurrentUser, false), AccessModel::Windows, true},
      {summary({windows_entry(P::CurrentUser, true, oi_ci)}), AccessModel::Windows, true},
      {reparse, AccessModel::Windows, true},
      // The entries of a protected three-entry home copied rather than inherited.
      {summary({windows_entry(P::CurrentUser, true, oi_ci), windows_entry(P::LocalSystem, true, oi_ci),
                windows_entry(P::Administrators, true, oi_ci)},
               P::CurrentUser, false),
       AccessModel::Windows, false},
      {summary({windows_entry(P::CurrentUser, false, oi_ci | vorn::protection::kInherited), inherited_system},
               P::CurrentUser, false),
       AccessModel::Windows, false},
      {summary({}), AccessModel::Windows, false},
  };
  int row = 0;
  // A link with mode 0777 passes while a folder with 0777 fails: the permission bits of a link say
  // nothing about access to its target.
  for (const auto& c : cases) EXPECT_EQ(profiles_list_fine(c.summary, c.model), c.fine) << "row " << row++;
}

}  // namespace
