/*
 * Runs the checks that stand before a daemon start and turns their failures into StartErrors.
 * protect_install_folder first judges and, where allowed, repairs the install folder, and only
 * then loads the payload below it; run_pre_spawn_checks later takes that loaded payload, checks
 * the data folder and reads the manifest again. Failures that carry a check code pass through
 * runtime_check_step, the one place here that logs and reports them. The repair works on open
 * handles, so that the folder judged is the folder changed.
 */
#include "daemon/runtime_checks.hpp"

#include <fmt/format.h>

#include "daemon/reports.hpp"
#include "daemon/runtime_check_rules.hpp"
#include "daemon/status.hpp"
#include "log/log.hpp"
#include "platform/environment.hpp"
#include "protection/inspect.hpp"
#include "protection/owner_only.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace fs = std::filesystem;
using runtime::RuntimeCheckCode;

constexpr std::string_view kRegisteredElsewhere = "the data folder {} is registered to another Vorn runtime ({})";

// Skipped gives an Info line, Repaired a Warn line and Unchanged no line; all three let the start
// go on.
enum class RepairOutcome : std::uint8_t { Skipped, Unchanged, Repaired };

bool real_folder(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow a link in the last name, so a link to a folder is not a real
  // folder. A failed look-up gives another file type and so false.
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// A link, an object with more than one link or anything but a folder is no install
// folder of ours to touch.
IoResult<void> check_plain_folder(const protection::ProtectionSummary& summary, const std::string& path) {
  if (summary.reparse_point || summary.links > 1 || !summary.directory) {
    return std::unexpected(runtime::runtime_error(RuntimeCheckCode::PathRedirected, path));
  }
  return {};
}

IoResult<protection::ProtectionSummary> inspect_folder(const protection::ObjectHandle& handle,
                                                       const std::string& path) {
  // The handle may name a link or a file, because opening without following links does not by
  // itself prove a folder. The kind is tested before the protection is read, and the summary is
  // tested again afterwards.
  if (handle.kind() != protection::ObjectKind::folder) {
    return std::unexpected(runtime::runtime_error(RuntimeCheckCode::PathRedirected, path));
  }
  auto summary = VORN_TRY(protection::inspect_protection(handle));
  VORN_TRY_VOID(check_plain_folder(summary, path));
  return summary;
}

// Step 5 after the verdict of step 4: the repair through a second handle proven to
// name the inspected folder.
IoResult<RepairOutcome> repair_folder(const std::string& path) {
  const JudgedInstallFolder first = VORN_TRY(judge_install_folder(path));
  switch (first.verdict) {
    case InstallVerdict::Protected:
      return RepairOutcome::Unchanged;
    case InstallVerdict::NotOurs:
      return RepairOutcome::Skipped;
    case InstallVerdict::Repairable:
      break;
  }
  const protection::ObjectHandle second = VORN_TRY(protection::open_no_follow(path));
  // The first handle is still open here. If the path was renamed or replaced between the two
  // opens, the identities differ and nothing is changed.
  if (VORN_TRY(protection::file_identity(second)) != VORN_TRY(protection::file_identity(first.folder))) {
    return std::unexpected(runtime::runtime_error(RuntimeCheckCode::PathRedirected, path));
  }
  // The protection may have changed since the first verdict, so it is judged again through the
  // handle that will be written to. Any verdict but Repairable now leaves the folder as it is.
  if (install_folder_verdict(VORN_TRY(inspect_folder(second, path))) != InstallVerdict::Repairable) {
    return RepairOutcome::Unchanged;
  }
  VORN_TRY_VOID(protection::set_protected_dacl(second));
  // The list is read back through the same handle: the repair counts only when the folder now
  // meets the rule, not merely because the call succeeded.
  if (!is_protected_install_folder(VORN_TRY(inspect_folder(second, path)))) {
    return std::unexpected(runtime::generic_refusal());
  }
  return RepairOutcome::Repaired;
}

IoResult<RepairOutcome> repair_install_folder(const fs::path& folder) {
  const RepairRoots roots = repair_roots([](std::string_view name) { return platform::environment_variable(name); });
  // The skip rules run before the folder is opened, so a well-known root such as "/opt" is neither
  // judged nor changed.
  if (install_repair_skipped(folder.native(), real_folder(folder / "runtime"), roots)) return RepairOutcome::Skipped;
  return repair_folder(folder.native());
}

StartResult<void> run_install_repair(const fs::path& folder) {
  auto outcome = repair_install_folder(folder);
  if (!outcome) {
    IoError error = std::move(outcome).error();
    // An error without a check code, such as a plain system error, becomes InstallUnprotected with
    // the folder and the error's text as detail. One that has a code keeps it.
    if (runtime::class_of(error) == RuntimeCheckCode::Unknown) {
      error = runtime::runtime_error(RuntimeCheckCode::InstallUnprotected,
                                     fmt::format("{} ({})", folder.native(), runtime::display_text(error)));
    }
    return std::unexpected(runtime_check_step(kInstallRepairStep, error));
  }
  if (*outcome == RepairOutcome::Repaired) {
    log::warn(kLogTarget,
              "runtime.install_repaired: protected the install folder {} (current user, SYSTEM, Administrators; "
              "inheritance off)",
              folder.native());
  } else if (*outcome == RepairOutcome::Skipped) {
    log::info(kLogTarget, "install folder {} not repaired (not owned by this user or not an Vorn-only folder)",
              folder.native());
  }
  return {};
}

StartResult<InstalledRuntime> run_signed_check(const fs::path& payload_folder, std::string_view version) {
  auto runtime = load_installed_runtime(payload_folder);
  if (!runtime) return std::unexpected(runtime_check_step(kSignedCheckStep, runtime.error()));
  // The payload has already loaded at this point, but it may belong to another version. The folder
  // name proves nothing, so the manifest's own version must equal the expected one exactly; the
  // mismatch error carries no detail.
  if (runtime->manifest.app_version != version) {
    const IoError mismatch(runtime::kind_of(RuntimeCheckCode::VersionMismatch),
                           runtime::RuntimeCheckError{RuntimeCheckCode::VersionMismatch, std::nullopt});
    return std::unexpected(runtime_check_step(kSignedCheckStep, mismatch));
  }
  return std::move(*runtime);
}

}  // namespace

IoResult<JudgedInstallFolder> judge_install_folder(const std::string& path) {
  protection::ObjectHandle folder = VORN_TRY(protection::open_no_follow(path));
  const InstallVerdict verdict = install_folder_verdict(VORN_TRY(inspect_folder(folder, path)));
  // The open handle goes out with the verdict, so the repair can compare its identity with that of
  // a second open.
  return JudgedInstallFolder{std::move(folder), verdict};
}

StartError runtime_check_step(std::string_view step, const IoError& error) {
  auto [kind, detail] = kind_and_detail(error, RuntimeCheckCode::Unknown);
  const auto reason = runtime::diagnosed_of(error).second.reason;
  // The reason comes from the error's diagnosis, not from its kind, and only alters the code of a
  // failed home repair.
  const std::string code(runtime_check_code(kind, reason && reason->view() == "repair_denied"));
  // The log line must come before the return, which moves the detail away. The report gets the
  // code only, so the folder path and error text stay in the log and the StartError.
  log::error(kLogTarget, "{}: {} refused (detail: {}; error: {})", code, step, detail ? *detail : "-",
             runtime::display_text(error));
  report_runtime_check_failure(code);
  return StartError::runtime(code, std::move(detail));
}

StartResult<InstalledRuntime> protect_install_folder(const fs::path& resource_folder, std::string_view version) {
  // A failed repair ends the task before the payload is read; a skipped one does not.
  VORN_TRY_VOID(run_install_repair(resource_folder));
  return run_signed_check(resource_folder / "runtime" / std::string(version), version);
}

StartResult<void> run_pre_spawn_checks(const InstalledRuntime& runtime, const fs::path& data_home) {
  if (auto checked = check_data_folder(runtime, data_home); !checked) {
    // An error without a check code is taken as a registration to another runtime: it becomes a
    // plain StartError with both texts and does not go through runtime_check_step.
    if (runtime::class_of(checked.error()) != RuntimeCheckCode::Unknown) {
      return std::unexpected(runtime_check_step(kDataFolderStep, checked.error()));
    }
    return std::unexpected(StartError::other(fmt::format(kRegisteredElsewhere, data_home.native(),
                                                         runtime::display_text(checked.error()))));
  }
  // Only success matters here, and the manifest just read is dropped. The recheck comes last, so
  // it also covers changes made to the payload while the data folder was checked.
  if (auto rechecked = read_payload_manifest(runtime); !rechecked) {
    return std::unexpected(runtime_check_step(kSignedRecheckStep, rechecked.error()));
  }
  return {};
}

}  // namespace vorn::desktop::daemon
