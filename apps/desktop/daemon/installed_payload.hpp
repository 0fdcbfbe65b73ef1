#pragma once

// What the desktop asks of an installed runtime payload and of its data home before
// it starts the payload's daemon: the payload verified (bound to no process: this
// program's own image is not the daemon), verified again, the daemon's path in it,
// whether the data home may be registered, and whether the home still waits for
// the daemon's one-shot set-up.

#include <filesystem>

#include "installed_files/installed_runtime.hpp"

namespace vorn::desktop::daemon {

using installed_files::InstalledRuntime;
using runtime::IoError;
using runtime::IoResult;

// The manifest, its signature and every payload file of `payload_folder`.
[[nodiscard]] IoResult<InstalledRuntime> load_installed_runtime(const std::filesystem::path& payload_folder);
// The manifest pair read again and the payload checked against it.
[[nodiscard]] IoResult<void> read_payload_manifest(const InstalledRuntime& runtime);
// The payload folder joined with the manifest's daemon path.
[[nodiscard]] std::filesystem::path daemon_program_path(const InstalledRuntime& runtime);

// The payload re-verified, then the data home's registration, if any, read through
// the protected "local" folder: a home or "local" that does not exist passes; a
// refused open is HomeUnprotected with the home as detail; a registration of
// another home or of lifecycle "persistent" fails without a runtime check code.
[[nodiscard]] IoResult<void> check_data_folder(const InstalledRuntime& runtime,
                                               const std::filesystem::path& data_home);

// True when the data home is a real folder in the shape mkdir gives it, not yet
// owner-only, and local/runtime.json does not exist in it; false otherwise, also when it cannot be
// inspected.
[[nodiscard]] bool home_awaits_setup(const std::filesystem::path& data_home);

}  // namespace vorn::desktop::daemon
