#pragma once

// Folders the framework resolves for the program: its configuration folder (the
// user's roaming configuration folder joined with the application identifier)
// and its resource folder (where the executable is installed).

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::fw {

// The error text for a folder that cannot be resolved.
inline constexpr std::string_view kUnknownPath = "unknown path";

// From the values of XDG_CONFIG_HOME and HOME: the first absolute one (HOME with
// "/.config"), joined with the identifier. Relative values are ignored, as the
// XDG rules say.
[[nodiscard]] Result<std::string, std::string> resolve_app_config_dir(const std::optional<std::string>& xdg_config_home,
                                                                       const std::optional<std::string>& home,
                                                                       std::string_view identifier);

// The same from the process environment.
[[nodiscard]] Result<std::string, std::string> app_config_dir(std::string_view identifier);

// The folder holding the running executable.
[[nodiscard]] Result<std::string, std::string> resource_dir();

}  // namespace vorn::fw
