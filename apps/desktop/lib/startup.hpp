#pragma once

// What start-up hands to the set-up step, and the set-up step itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "platform/files.hpp"

namespace vorn::desktop {

inline constexpr std::string_view kLibTarget = "vorn_desktop_lib";

// The values start-up computed before logging worked, reported by the set-up step.
struct StartupFindings {
  bool data_home_resolved = false;
  std::optional<platform::OsError> data_folder_error;
  std::optional<std::filesystem::path> log_folder;
  std::optional<std::string> log_problem;
};

struct ShellServices;

// Runs once on the main thread while the application is built; an error fails the
// build. `services` is the set the shell's command bodies were registered with: the
// step fills in the objects it creates.
Result<void, std::string> setup_app(fw::AppHandle& app, const StartupFindings& findings,
                                    const std::shared_ptr<ShellServices>& services);

// Where the device keys live: VORN_HOME (read as the data home reads it) joined with
// "device", else the platform default data home joined with "device"; none when
// neither can be determined (never a folder that other users share).
[[nodiscard]] std::optional<std::filesystem::path> device_store_folder();

}  // namespace vorn::desktop
