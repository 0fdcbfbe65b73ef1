#pragma once

// The user's known folders. On Linux the XDG base directories play the roles of
// the roaming and local application data folders: $XDG_CONFIG_HOME (default
// ~/.config) and $XDG_DATA_HOME (default ~/.local/share). Private data never falls
// back to a folder shared with other users: without a home folder these fail.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::platform {

// The value of an XDG base-directory variable as the XDG rules take it: set, not
// empty and absolute; a relative value is invalid and ignored.
[[nodiscard]] std::optional<std::filesystem::path> xdg_folder(std::string_view variable);

// Roaming application data: $XDG_CONFIG_HOME, else $HOME/.config. The error is
// "cannot determine the user's configuration folder (HOME is not set)".
Result<std::filesystem::path, std::string> roaming_app_data();

// The default data home, which is also the default runtime home: an absolute
// `xdg_data_home` joined with "Vorn", else `home` joined with ".local/share/Vorn";
// none without either. The caller reads the two variables.
[[nodiscard]] std::optional<std::filesystem::path> default_data_home(std::optional<std::string_view> xdg_data_home,
                                                                     std::optional<std::string_view> home);

// The running executable's own path, links resolved.
[[nodiscard]] std::optional<std::filesystem::path> running_executable();

}  // namespace vorn::platform
