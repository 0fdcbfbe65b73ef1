#pragma once

// Command keys of the framework's own commands: "plugin:" + plug-in + "|" + command.

#include <optional>
#include <string_view>

namespace vorn::fw {

struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};

[[nodiscard]] bool is_plugin_key(std::string_view key);

// Splits a plug-in command key; nullopt when the key is not of that form or either
// part is empty.
[[nodiscard]] std::optional<PluginCommand> parse_plugin_key(std::string_view key);

}  // namespace vorn::fw
