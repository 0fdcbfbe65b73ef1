#pragma once

// The check before the desktop reads one of the daemon's private files in its data
// home (the device identity files, the API token): the file must still be owner-only,
// or it is not read and the user is told how to mend it.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::desktop::device {

inline constexpr std::string_view kSecretCheckTarget = "vorn_desktop_lib::daemon_secret_check";

// `path` (home/device/name) is one of the daemon's private files and still
// owner-only, its grandparent taken as the daemon's home; a file that does not
// exist passes. A refusal names the runtime check code, then the reason.
[[nodiscard]] Result<void, std::string> check_daemon_secret_path(const std::filesystem::path& path);

// Logs at Warn that `path` is not private ("{path} is not private ({first}, reason
// {second}); not reading it") and gives the user's text for it, which names the
// file by its last path component ("file" when it has none that is text).
[[nodiscard]] std::string refuse_private_file(const std::filesystem::path& path, std::string_view first,
                                              std::string_view second);

}  // namespace vorn::desktop::device
