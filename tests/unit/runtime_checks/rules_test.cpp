// The pure rules of the runtime checks: verbatim prefixes, kind codes, the repair's
// skip rules over path texts, and the install folder verdict over made-up
// summaries, Windows-only shapes included.

#include <gtest/gtest.h>

#include <map>

#include "daemon/runtime_check_rules.hpp"

namespace {

using namespace vorn::desktop::daemon;
using vorn::protection::AccessEntrySummary;
using vorn::protection::EntryKind;
using vorn::protection::PrincipalClass;
using vorn::protection::ProtectionSummary;
using vorn::runtime::RuntimeCheckCode;

TEST(RuntimeCheckRules, verbatim_prefixes_are_stripped_and_other_paths_come_back_unchanged) {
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
  for (const auto& [kind, code] : table) EXPECT_EQ(runtime_check_code(kind, false), code);
  EXPECT_EQ(runtime_check_code(RuntimeCheckCode::HomeRepairFailed, true), "runtime.home_repair_denied");
  // The reason counts for kind 7 alone.
  EXPECT_EQ(runtime_check_code(RuntimeCheckCode::HomeUnprotected, true), "runtime.home_unprotected");
}

TEST(RuntimeCheckRules, the_repair_skips_shallow_folders_well_known_roots_and_what_lies_above_them) {
  const std::map<std::string, std::string> env = {
      {"HOME", "/home/ann/"}, {"XDG_DATA_HOME", "/srv/Data/share"}, {"XDG_CACHE_HOME", "/var/cache/ann"}};
  const RepairRoots roots = repair_roots([&](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    return found == env.end() ? std::nullopt : std::optional(found->second);
  });
  EXPECT_EQ(roots.home, "/home/ann");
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
  EXPECT_TRUE(install_repair_skipped("/opt/vorn", false, roots)) << "no real runtime folder";
}

TEST(RuntimeCheckRules, normalised_texts_lose_trailing_separators_and_upper_case_letters) {
  EXPECT_EQ(normalised_path_text("/Opt/Vorn//"), "/opt/vorn");
  EXPECT_EQ(normalised_path_text(R"(C:\Program Files\)"), R"(c:\program files)");
  EXPECT_EQ(normalised_path_text("/"), "/");
}

AccessEntrySummary entry(PrincipalClass who, bool full, EntryKind kind = EntryKind::Allowed,
                         bool inherit_only = false) {
  AccessEntrySummary e;
  e.principal_class = who;
  e.full_control = full;
  e.kind = kind;
  e.inherit_only = inherit_only;
  return e;
}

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

}  // namespace
