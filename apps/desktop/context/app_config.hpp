#pragma once

// The application configuration as the framework reads it at run time (`AppConfig`),
// and the configuration document stored in the program as text, which the settings
// store (identifier) and the update verification (updater key) parse themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/build_values.hpp"

namespace vorn::desktop::context {

inline constexpr std::string_view kProductName = "Vorn";
inline constexpr std::string_view kMainBinaryName = "Vorn";
inline constexpr std::string_view kMainWindowLabel = "main";

// The program's own URI scheme and the origin of the pages it serves; the framework
// registers the scheme and reports this origin for pages loaded from the asset store.
inline constexpr std::string_view kAssetScheme = "vorn";
inline constexpr std::string_view kLocalOrigin = "vorn://localhost";

enum class WindowTheme { dark, light };

struct LogicalSize {
  double width = 0;
  double height = 0;

  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// One configured window: what the framework needs to create it.
struct WindowSettings {
  std::string label;
  std::string title;
  std::string url = "index.html";  // a page of the program's own assets
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool resizable = true;
  bool center = false;
  bool decorations = true;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  std::optional<WindowTheme> theme;  // set by start-up from the saved theme

  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool general_autofill = true;
  bool incognito = false;
  std::optional<bool> devtools;  // not set: the framework's build default
};

// A content-security-policy directive and its source list, as one text.
struct CspDirective {
  std::string name;
  std::string sources;
};

struct BuildValues {
  std::string dev_url;        // the development server; only development builds load it
  std::string frontend_dist;  // relative to the configuration document
};

struct OtherPlatformPackaging {
  std::string desktop_minimum_system_version = "10.13";
  std::string mobile_minimum_system_version = "14.0";
  std::uint32_t package_release = 1;
  LogicalSize disk_image_window{660, 400};
  std::pair<int, int> disk_image_app_position{180, 170};
  std::pair<int, int> disk_image_applications_link{480, 170};
};

struct BundleValues {
  bool active = true;
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  OtherPlatformPackaging other_platforms;
};

// A plug-in's settings: its name and its settings object as compact JSON text.
struct PluginSettings {
  std::string name;
  std::string json;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::vector<CspDirective> csp;  // the five directives; their order carries no meaning
  BuildValues build;
  BundleValues bundle;
  std::vector<PluginSettings> plugins;
};

// The runtime copy, filled from the program's literals.
[[nodiscard]] AppConfig make_app_config();

// The window with this label, or nothing.
[[nodiscard]] const WindowSettings* find_window(const AppConfig& config, std::string_view label);

// "dark" and "light" fix the window's theme; anything else ("system") leaves it to
// follow the desktop's theme.
[[nodiscard]] std::optional<WindowTheme> window_theme_for_setting(std::string_view theme_setting);

// The configuration document exactly as stored in the program (JSON, CR LF line ends).
[[nodiscard]] std::string_view config_document();

}  // namespace vorn::desktop::context
