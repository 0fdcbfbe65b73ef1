#pragma once

// Where settings.json lives: <roaming application data>/<identifier>/settings.json,
// the roaming folder being $XDG_CONFIG_HOME (default ~/.config) on Linux.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::desktop::settings {

// The application identifier, a reverse-domain name. It names the settings folder;
// the configuration document carried in the program holds the same value.
inline constexpr std::string_view kAppIdentifier = "com.vorn.desktop";

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The top-level string member "identifier" of the configuration document, or the
// built-in identifier when the text does not parse as a JSON object holding one.
[[nodiscard]] std::string app_identifier(std::string_view config_text);

// The settings.json path as start-up computes it. Without a roaming folder (no
// XDG_CONFIG_HOME and no HOME) this fails instead of falling back to a folder that
// other users share, where anyone could plant the settings the program then trusts.
[[nodiscard]] Result<std::filesystem::path, std::string> settings_path(std::string_view config_text = {});

}  // namespace vorn::desktop::settings
