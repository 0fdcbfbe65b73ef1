/*
 * Decides whether a page may run a plug-in command, and answers no unless a grant says yes. A
 * request passes the deny list, then a binary search of a constant table, then the window and
 * origin tests of the grant found there. The search relies on the order of the table, which is
 * checked at compile time. There is no mutable state, so calls need no set-up and may come in any
 * order.
 */
#include "context/capability.hpp"

#include <algorithm>
#include <array>

#include "context/app_config.hpp"

namespace vorn::desktop::context {

namespace {

// Every row of the table shares this grant, so a change here changes the reach of all of them at
// once. The label is used as a glob pattern: a "*" or "?" in it would act as a wildcard.
constexpr CommandGrant kMain{kMainWindowLabel, GrantOrigin::local};

// Window and menu queries, events, the dialogs, reading and writing a text file the
// user picked, the log, and restarting after an update. Kept in key order.
constexpr std::array<AllowedCommand, 99> kAllowed{{
    {"plugin:app|bundle_type", kMain},
    {"plugin:app|framework_version", kMain},
    {"plugin:app|identifier", kMain},
    {"plugin:app|name", kMain},
    {"plugin:app|register_listener", kMain},
    {"plugin:app|remove_listener", kMain},
    {"plugin:app|supports_multiple_windows", kMain},
    {"plugin:app|version", kMain},
    {"plugin:dialog|message", kMain},
    {"plugin:dialog|open", kMain},
    {"plugin:dialog|save", kMain},
    {"plugin:event|emit", kMain},
    {"plugin:event|emit_to", kMain},
    {"plugin:event|listen", kMain},
    {"plugin:event|unlisten", kMain},
    {"plugin:fs|read_text_file", kMain},
    {"plugin:fs|write_text_file", kMain},
    {"plugin:image|from_bytes", kMain},
    {"plugin:image|from_path", kMain},
    {"plugin:image|new", kMain},
    {"plugin:image|rgba", kMain},
    {"plugin:image|size", kMain},
    {"plugin:log|log", kMain},
    {"plugin:menu|append", kMain},
    {"plugin:menu|create_default", kMain},
    {"plugin:menu|get", kMain},
    {"plugin:menu|insert", kMain},
    {"plugin:menu|is_checked", kMain},
    {"plugin:menu|is_enabled", kMain},
    {"plugin:menu|items", kMain},
    {"plugin:menu|new", kMain},
    {"plugin:menu|popup", kMain},
    {"plugin:menu|prepend", kMain},
    {"plugin:menu|remove", kMain},
    {"plugin:menu|remove_at", kMain},
    {"plugin:menu|set_accelerator", kMain},
    {"plugin:menu|set_as_app_menu", kMain},
    {"plugin:menu|set_as_help_menu_for_nsapp", kMain},
    {"plugin:menu|set_as_window_menu", kMain},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kMain},
    {"plugin:menu|set_checked", kMain},
    {"plugin:menu|set_enabled", kMain},
    {"plugin:menu|set_icon", kMain},
    {"plugin:menu|set_text", kMain},
    {"plugin:menu|text", kMain},
    {"plugin:path|basename", kMain},
    {"plugin:path|dirname", kMain},
    {"plugin:path|extname", kMain},
    {"plugin:path|is_absolute", kMain},
    {"plugin:path|join", kMain},
    {"plugin:path|normalize", kMain},
    {"plugin:path|resolve", kMain},
    {"plugin:path|resolve_directory", kMain},
    {"plugin:process|restart", kMain},
    {"plugin:resources|close", kMain},
    {"plugin:tray|get_by_id", kMain},
    {"plugin:tray|new", kMain},
    {"plugin:tray|remove_by_id", kMain},
    {"plugin:tray|set_icon", kMain},
    {"plugin:tray|set_icon_as_template", kMain},
    {"plugin:tray|set_icon_with_as_template", kMain},
    {"plugin:tray|set_menu", kMain},
    {"plugin:tray|set_show_menu_on_left_click", kMain},
    {"plugin:tray|set_temp_dir_path", kMain},
    {"plugin:tray|set_title", kMain},
    {"plugin:tray|set_tooltip", kMain},
    {"plugin:tray|set_visible", kMain},
    {"plugin:webview|get_all_webviews", kMain},
    {"plugin:webview|internal_toggle_devtools", kMain},
    {"plugin:webview|webview_position", kMain},
    {"plugin:webview|webview_size", kMain},
    {"plugin:window|activity_name", kMain},
    {"plugin:window|available_monitors", kMain},
    {"plugin:window|current_monitor", kMain},
    {"plugin:window|cursor_position", kMain},
    {"plugin:window|get_all_windows", kMain},
    {"plugin:window|inner_position", kMain},
    {"plugin:window|inner_size", kMain},
    {"plugin:window|internal_toggle_maximize", kMain},
    {"plugin:window|is_always_on_top", kMain},
    {"plugin:window|is_closable", kMain},
    {"plugin:window|is_decorated", kMain},
    {"plugin:window|is_enabled", kMain},
    {"plugin:window|is_focused", kMain},
    {"plugin:window|is_fullscreen", kMain},
    {"plugin:window|is_maximizable", kMain},
    {"plugin:window|is_maximized", kMain},
    {"plugin:window|is_minimizable", kMain},
    {"plugin:window|is_minimized", kMain},
    {"plugin:window|is_resizable", kMain},
    {"plugin:window|is_visible", kMain},
    {"plugin:window|monitor_from_point", kMain},
    {"plugin:window|outer_position", kMain},
    {"plugin:window|outer_size", kMain},
    {"plugin:window|primary_monitor", kMain},
    {"plugin:window|scale_factor", kMain},
    {"plugin:window|scene_identifier", kMain},
    {"plugin:window|theme", kMain},
    {"plugin:window|title", kMain},
}};

static_assert(kAllowed.size() == 99);

// Strictly ascending byte order, so a duplicate key fails as well as a misplaced one. A key that
// is a prefix of another comes first, as "plugin:menu|remove" does before "plugin:menu|remove_at".
constexpr bool sorted_by_key() {
  for (std::size_t i = 1; i < kAllowed.size(); ++i) {
    if (!(kAllowed[i - 1].key < kAllowed[i].key)) return false;
  }
  return true;
}
// Without this order the binary search in capability_allows could miss a listed command. The check
// also catches a row removed without lowering the array size: the unfilled last element would have
// an empty key, which sorts before its neighbour.
static_assert(sorted_by_key());

bool origin_matches(GrantOrigin grant, std::string_view origin) {
  switch (grant) {
    case GrantOrigin::local:
      // The whole origin must be equal; a different scheme, port or trailing slash is refused.
      return origin == kLocalOrigin;
  }
  return false;
}

}  // namespace

std::span<const AllowedCommand> allowed_commands() { return kAllowed; }

// A name listed here would win over the allowed table, because capability_allows looks here first.
std::span<const std::string_view> denied_commands() { return {}; }

// The prefix test is case-sensitive. capability_allows does not call this itself and refuses a
// name without the prefix, since no key in the table lacks it; a caller has to separate the
// program's own commands beforehand.
bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

// Compares char by char, so "?" stands for one byte, not for a multi-byte letter. An empty pattern
// matches only an empty label.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one back-tracking point for the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for an empty run. A later star replaces this return point, since
      // giving more text to an earlier one could not help.
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more character and the rest of the pattern is tried
      // again. For "m*n" and "main-n", the "n" at index 3 matches first, but text is left over, so
      // the search resumes at 4 and succeeds with the "n" at 5.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up here, so anything left in the pattern besides stars needs a character
  // that is not there: "main?" does not match "main".
  return p == pattern.size();
}

bool capability_allows(std::string_view window_label, std::string_view origin, std::string_view command) {
  const auto denied = denied_commands();
  if (std::find(denied.begin(), denied.end(), command) != denied.end()) return false;
  const auto it = std::lower_bound(kAllowed.begin(), kAllowed.end(), command,
                                   [](const AllowedCommand& a, std::string_view k) { return a.key < k; });
  // The search yields the first key not less than the command, which may be just a neighbour:
  // "plugin:app|exit" lands on "plugin:app|framework_version". Only equality counts as found.
  if (it == kAllowed.end() || it->key != command) return false;
  // Each key carries one grant in this program; several would be tried in turn.
  for (auto i = it; i != kAllowed.end() && i->key == command; ++i) {
    // Window and origin must both fit the same grant; a window match from one and an origin match
    // from another would not add up.
    if (window_pattern_matches(i->grant.window_pattern, window_label) &&
        origin_matches(i->grant.origin, origin)) {
      return true;
    }
  }
  // The command is listed, but not for this window and origin.
  return false;
}

}  // namespace vorn::desktop::context
