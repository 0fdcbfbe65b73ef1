/*
 * Builds the path of settings.json from the roaming folder and the identifier, passing on the
 * error when there is no such folder.
 */
#include "settings/location.hpp"

#include "json/reader.hpp"
#include "platform/known_folders.hpp"

namespace vorn::desktop::settings {

std::string app_identifier(std::string_view config_text) {
  if (config_text.empty()) return std::string(kAppIdentifier);
  if (auto config = json::parse_json_value(config_text)) {
    // {"identifier":"a.b"} gives a.b, while {"identifier":5} is not text and falls through to the
    // built-in name.
    if (const auto* identifier = config->find("identifier"); identifier && identifier->as_text()) {
      return *identifier->as_text();
    }
  }
  return std::string(kAppIdentifier);
}

Result<std::filesystem::path, std::string> settings_path(std::string_view config_text) {
  auto base = platform::roaming_app_data();
  if (!base) return fail(std::move(base.error()));
  return *base / app_identifier(config_text) / kSettingsFileName;
}

}  // namespace vorn::desktop::settings
