/*
 * Recognises plug-in command keys and splits them into views of the caller's text, which must
 * outlive the result.
 */
#include "framework/command_key.hpp"

namespace vorn::fw {

namespace {
constexpr std::string_view kPrefix = "plugin:";
}

bool is_plugin_key(std::string_view key) { return key.starts_with(kPrefix); }

std::optional<PluginCommand> parse_plugin_key(std::string_view key) {
  if (!is_plugin_key(key)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  // The first bar splits: "plugin:a|b|c" gives "a" and "b|c".
  const auto bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return PluginCommand{key.substr(0, bar), key.substr(bar + 1)};
}

}  // namespace vorn::fw
