/*
 * Builds the runtime configuration from constants and literals, and answers two small lookups on
 * it. make_app_config assembles a fresh value on each call, with one window and one plug-in entry,
 * so callers may change their copy freely.
 */
#include "context/app_config.hpp"

#include <vorn/version.hpp>

namespace vorn::desktop::context {

namespace {

WindowSettings main_window() {
  WindowSettings w;
  w.label = std::string(kMainWindowLabel);
  w.title = "Vorn";
  w.size = {1440, 900};
  w.min_size = LogicalSize{1200, 720};
  w.resizable = true;
  w.center = true;
  w.decorations = true;
  w.drag_drop_enabled = true;
  w.use_https_scheme = true;
  return w;
}

// The constants are joined in without escaping, so the result is valid JSON only while they hold
// no quote, backslash or control character.
std::string updater_settings_json() {
  std::string json = R"({"endpoints":[")";
  json += kUpdaterEndpoint;
  json += R"("],"pubkey":")";
  json += kUpdaterPubkey;
  json += R"(","windows":{"installMode":"passive"}})";
  return json;
}

}  // namespace

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.main_binary_name = std::string(kMainBinaryName);
  c.version = vorn::kVersion;
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window());
  // Resource kinds without a directive here, such as fonts, fall back to default-src.
  c.csp = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data:"},
      {"connect-src", std::string(kConnectSources)},
  };
  c.build = {std::string(kDevUrl), "../dist"};
  c.bundle.active = true;
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // The daemon ships beside the main executable.
  c.bundle.external_binaries = {"binaries/vornd"};
  c.plugins.push_back({"updater", updater_settings_json()});
  return c;
}

// The pointer leads into config.windows, so it lasts only until that vector changes or config goes
// away. The first of several equal labels wins.
const WindowSettings* find_window(const AppConfig& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::optional<WindowTheme> window_theme_for_setting(std::string_view theme_setting) {
  if (theme_setting == "dark") return WindowTheme::dark;
  if (theme_setting == "light") return WindowTheme::light;
  return std::nullopt;
}

}  // namespace vorn::desktop::context
