/*
 * Collects the state of the install folder, the payload and the data home as a list of passed and
 * failed entries, without calling the repair. A failure becomes an entry instead of ending the
 * run, so later checks still report. The verdicts come from the functions the start checks use,
 * judge_install_folder and load_installed_runtime, so both judge by the same rules. The entries
 * keep a fixed order, and only the inheritance entry may be left out.
 */
#include "daemon/runtime_diagnostics.hpp"

#include <fmt/format.h>

#include "daemon/installed_payload.hpp"
#include "daemon/runtime_check_rules.hpp"
#include "daemon/runtime_checks.hpp"
#include "platform/constants.hpp"
#include "protection/daemon_secret.hpp"
#include "protection/inspect.hpp"
#include "protection/rules.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace fs = std::filesystem;
using protection::ObjectHandle;
using protection::ObjectKind;
using runtime::RuntimeCheckCode;

constexpr AccessModel kAccessModel = platform::kPosixAccessControl ? AccessModel::Posix : AccessModel::Windows;

RuntimeCheck passed(std::string_view id, std::optional<std::string> detail = std::nullopt) {
  return RuntimeCheck{std::string(id), true, std::nullopt, std::move(detail)};
}

// The code is required here, while an entry from passed has none.
RuntimeCheck failed(std::string_view id, RuntimeCheckCode kind, std::string detail) {
  return RuntimeCheck{std::string(id), false, std::string(runtime::code_text(kind)), std::move(detail)};
}

// The folder reached as the system reaches it for a verdict: links above it are
// followed (finding them is the ancestors check's part), the folder itself never.
IoResult<InstallVerdict> install_verdict(const std::string& folder) {
  const std::string canonical = VORN_TRY(protection::check_canonical_path(folder));
  const fs::path path(canonical);
  std::error_code error;
  // Only the parent is resolved and the last name is put back as it was, so a link in the folder's
  // own place is still seen by the verdict. With "/opt/cur" linked to "/srv/apps", "/opt/cur/vorn"
  // is judged as "/srv/apps/vorn". If the parent cannot be resolved, or the path has no last name,
  // the canonical text is used unchanged.
  const fs::path parent = fs::canonical(path.parent_path(), error);
  const std::string reached = error || !path.has_filename() ? canonical : (parent / path.filename()).native();
  return VORN_TRY(judge_install_folder(reached)).verdict;
}

RuntimeCheck install_root(const std::string& folder) {
  const auto verdict = install_verdict(folder);
  // The default kind applies only to errors that bring no check code of their own.
  if (!verdict) return check_entry_from_error(kInstallRootCheck, verdict.error(), RuntimeCheckCode::InstallUnprotected);
  switch (*verdict) {
    case InstallVerdict::Protected:
      break;
    case InstallVerdict::NotOurs:
      return failed(kInstallRootCheck, RuntimeCheckCode::InstallUnprotected,
                    fmt::format("{} (owned by another account)", folder));
    case InstallVerdict::Repairable:
      return failed(kInstallRootCheck, RuntimeCheckCode::InstallUnprotected, fmt::format("{} (repairable)", folder));
  }
  return passed(kInstallRootCheck);
}

// A folder on the way to the install folder is a real folder, not a link.
IoResult<void> check_passage(const ObjectHandle& level) {
  if (protection::passage_finding(VORN_TRY(protection::inspect_protection(level)))) {
    return std::unexpected(runtime::generic_refusal());
  }
  return {};
}

// Every folder from "/" down to the install folder's parent, one handle at a time.
IoResult<void> check_ancestors(const std::string& folder) {
  const std::string canonical = VORN_TRY(protection::check_canonical_path(folder));
  // This view points into the canonical text, which must live as long as the loop.
  std::string_view rest = std::string_view(canonical).substr(1);
  if (rest.empty()) return {};  // the root has no ancestor
  ObjectHandle level(VORN_TRY(runtime::from_os(platform::open_root_handle())), ObjectKind::folder);
  VORN_TRY_VOID(check_passage(level));
  // The loop ends when no slash is left, so the install folder itself is not opened here. For
  // "/opt/vorn/app" it checks "/", "/opt" and "/opt/vorn", and leaves "app" to the install root
  // check.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    // Each folder is opened by name below the handle just checked, not by its full path, so a
    // rename higher up cannot lead the walk elsewhere. The new handle then takes the place of its
    // parent's.
    level = VORN_TRY(protection::open_child_no_follow(level, rest.substr(0, slash)));
    VORN_TRY_VOID(check_passage(level));
    rest.remove_prefix(slash + 1);
  }
  return {};
}

RuntimeCheck install_ancestors(const std::string& folder) {
  if (auto checked = check_ancestors(folder); !checked) {
    return check_entry_from_error(kInstallAncestorsCheck, checked.error(), RuntimeCheckCode::InstallUnprotected);
  }
  return passed(kInstallAncestorsCheck);
}

// "payload" and "version"; the verified payload is let go before the next check.
void payload_and_version(const std::string& folder, std::string_view version, std::vector<RuntimeCheck>& checks) {
  const auto runtime = load_installed_runtime(fs::path(folder) / "runtime" / std::string(version));
  if (!runtime) {
    // Both entries are added on failure too, so a reader finds "version" in every list. It has no
    // code then, because nothing was compared.
    checks.push_back(check_entry_from_error(kPayloadCheck, runtime.error(), RuntimeCheckCode::Unknown));
    checks.push_back(RuntimeCheck{std::string(kVersionCheck), false, std::nullopt,
                                  "not checked: the payload did not verify"});
    return;
  }
  checks.push_back(passed(kPayloadCheck));
  const std::string& found = runtime->manifest.app_version;
  if (found == version) {
    checks.push_back(passed(kVersionCheck, std::string(version)));
  } else {
    checks.push_back(failed(kVersionCheck, RuntimeCheckCode::VersionMismatch,
                            fmt::format("expected {}, found {}", version, found)));
  }
}

RuntimeCheck data_home_check(const fs::path& home) {
  auto local = protection::open_home_child(home.native(), "local", false);
  // Opening "local" through the home is the whole test; the handle is not needed further and is
  // closed at once.
  if (local) {
    protection::close_held_folder(*local);
    return passed(kDataHomeCheck);
  }
  // A missing folder and a home still waiting for setup are normal before the first start, so both
  // pass with a note. Only the errors left after these two tests count as an unprotected home.
  if (local.error().kind() == runtime::ErrorKind::NotFound) return passed(kDataHomeCheck, "not created yet");
  if (home_awaits_setup(home)) return passed(kDataHomeCheck, "first run: setup will protect it");
  return check_entry_from_error(kDataHomeCheck, local.error(), RuntimeCheckCode::HomeUnprotected);
}

// A "profiles" folder that cannot be opened as a folder or inspected has nothing
// to keep yet.
bool profiles_fine(const ObjectHandle& home) {
  const auto profiles = protection::open_child_no_follow(home, "profiles");
  // Only a file is turned away here. A link goes on to profiles_list_fine, which accepts it.
  if (!profiles || profiles->kind() == ObjectKind::file) return true;
  const auto summary = protection::inspect_protection(*profiles);
  return !summary || profiles_list_fine(*summary, kAccessModel);
}

// Nothing when the home cannot be opened as a folder (or a link) or inspected.
std::optional<RuntimeCheck> data_home_inheritance(const fs::path& home) {
  const auto canonical = protection::check_canonical_path(home.native());
  // Giving nothing means that no inheritance entry appears at all; the data home check before it
  // reports on a home that cannot be opened.
  if (!canonical) return std::nullopt;
  const auto folder = protection::open_no_follow(*canonical);
  if (!folder || folder->kind() == ObjectKind::file) return std::nullopt;
  const auto summary = protection::inspect_protection(*folder);
  if (!summary) return std::nullopt;
  // The home is judged first, and "profiles" is opened only when the home passes, through the same
  // handle. Either failure gives the same entry, so the detail does not tell which folder caused
  // it.
  if (home_list_inheritable(*summary, kAccessModel) && profiles_fine(*folder)) {
    return passed(kDataHomeInheritanceCheck);
  }
  return failed(kDataHomeInheritanceCheck, RuntimeCheckCode::HomeUnprotected,
                "not migrated: browser cookies may not persist");
}

}  // namespace

RuntimeCheck check_entry_from_error(std::string_view id, const runtime::IoError& error,
                                    RuntimeCheckCode default_kind) {
  auto [kind, detail] = kind_and_detail(error, default_kind);
  // The text comes straight from the kind, without the special code that runtime_check_code gives
  // a denied repair.
  return RuntimeCheck{std::string(id), false, std::string(runtime::code_text(kind)), std::move(detail)};
}

std::vector<RuntimeCheck> run_runtime_checks(const fs::path& resource_folder, std::string_view version,
                                             const fs::path& data_home) {
  // The prefix is removed once here, so the install folder checks and their details all use the
  // same text. The data home is passed on as given.
  const std::string folder = strip_verbatim_prefix(resource_folder.native());
  std::vector<RuntimeCheck> checks;
  checks.push_back(install_root(folder));
  checks.push_back(install_ancestors(folder));
  payload_and_version(folder, version, checks);
  checks.push_back(data_home_check(data_home));
  // The list has five entries, or six when the home's inheritance could be judged.
  if (auto inheritance = data_home_inheritance(data_home)) checks.push_back(std::move(*inheritance));
  return checks;
}

}  // namespace vorn::desktop::daemon
