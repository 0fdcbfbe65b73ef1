#pragma once

// The runtime checks before a daemon start: the install folder protected where it
// is this program's own, the runtime payload proved to be the signed payload of
// this very version, the data folder fit to be registered, and the payload proved
// again. Every failure of a check is logged, reported and returned as a StartError.

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/installed_payload.hpp"
#include "daemon/runtime_check_rules.hpp"
#include "daemon/start_error.hpp"
#include "protection/paths.hpp"

namespace vorn::desktop::daemon {

inline constexpr std::string_view kInstallRepairStep = "install folder repair";
inline constexpr std::string_view kSignedCheckStep = "signed runtime check";
inline constexpr std::string_view kDataFolderStep = "data folder check";
inline constexpr std::string_view kSignedRecheckStep = "signed runtime recheck";

// The error of the named check step as StartError::Runtime, after its Error line
// and its report.
[[nodiscard]] StartError runtime_check_step(std::string_view step, const IoError& error);

// Step 4 of the install folder repair: the folder at `path`, opened without
// following links, must be a real folder with one link (else PathRedirected with
// the path); its verdict, and the handle the repair goes on with.
struct JudgedInstallFolder {
  protection::ObjectHandle folder;
  InstallVerdict verdict;
};
[[nodiscard]] IoResult<JudgedInstallFolder> judge_install_folder(const std::string& path);

// The runtime check task (blocking: run it on the blocking pool): the install
// folder repair of `resource_folder`, then the signed check of the payload folder
// resource_folder/runtime/`version`, whose manifest must name `version`.
[[nodiscard]] StartResult<InstalledRuntime> protect_install_folder(const std::filesystem::path& resource_folder,
                                                                   std::string_view version);

// The checks before the set-up run: the data folder check, then the signed runtime
// recheck.
[[nodiscard]] StartResult<void> run_pre_spawn_checks(const InstalledRuntime& runtime,
                                                     const std::filesystem::path& data_home);

}  // namespace vorn::desktop::daemon
