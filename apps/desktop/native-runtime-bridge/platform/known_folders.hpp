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

// What the default data home is made of, read from the environment:
// $XDG_DATA_HOME when it is valid UTF-8, and the user's home folder ($HOME, else
// $USERPROFILE, when set and not empty; raw bytes).
struct DataHomeVariables {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};
[[nodiscard]] DataHomeVariables data_home_variables();

// The default data home, which is also the default runtime home: `xdg_data_home`
// with Unicode white space trimmed off both ends, when that is absolute, joined
// with "Vorn"; else `home` joined with ".local/share/Vorn"; none without either.
// The desktop and the runtime both take their default from here, so they never
// name two folders for one environment.
[[nodiscard]] std::optional<std::filesystem::path> default_data_home(std::optional<std::string_view> xdg_data_home,
                                                                     std::optional<std::string_view> home);
// The same over data_home_variables().
[[nodiscard]] std::optional<std::filesystem::path> default_data_home();

// The running executable's own path, links resolved.
[[nodiscard]] std::optional<std::filesystem::path> running_executable();

}  // namespace vorn::platform
