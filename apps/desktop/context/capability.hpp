#pragma once

// The main capability in its resolved form: which framework plug-in commands
// ("plugin:<plug-in>|<command>") the page may invoke, from which window and origin.
// The framework asks `capability_allows` before it runs any plug-in command; the
// program's own host commands are not plug-in commands and are never gated here.
// Nothing else of the plug-ins is reachable: a shell, updater or window-changing
// command would let a script in the page act outside what the user sees.

#include <span>
#include <string_view>

namespace vorn::desktop::context {

enum class GrantOrigin { local };  // only pages served from the program's own assets

struct CommandGrant {
  std::string_view window_pattern;  // glob over window labels
  GrantOrigin origin;
};

struct AllowedCommand {
  std::string_view key;
  CommandGrant grant;
};

// The allowed-command table, ordered by key.
[[nodiscard]] std::span<const AllowedCommand> allowed_commands();

// The denied-command table (empty in this program).
[[nodiscard]] std::span<const std::string_view> denied_commands();

// Whether `command` is a framework plug-in command (the ones the capability gates).
[[nodiscard]] bool is_plugin_command(std::string_view command);

// True only when `command` is in the allowed table, not denied, and one of its grants
// matches the calling window's label and the page's origin ("vorn://localhost").
[[nodiscard]] bool capability_allows(std::string_view window_label, std::string_view origin,
                                     std::string_view command);

// Glob match of a window label: "*" any run, "?" any one character.
[[nodiscard]] bool window_pattern_matches(std::string_view pattern, std::string_view label);

}  // namespace vorn::desktop::context
