// Reading settings.json and merged public forms through the record layer. The
// declarations below are the whole reading rule: every member may be absent and then
// keeps its default (also at the end of the array form); data_dir alone takes null
// (as none); theme and update_channel are enumerations (a name, or an object holding
// only the name with null); update_security maps any key to an UpdateHighwater,
// whose three members are all required.

#include "json/record_fields.hpp"
#include "settings/app_settings.hpp"

namespace vorn::desktop::settings {

VORN_JSON_ENUM(Theme, "Theme", "dark", "light", "system");
VORN_JSON_ENUM(UpdateChannel, "UpdateChannel", "stable", "beta");

VORN_JSON_FIELDS(UpdateHighwater, "struct UpdateHighwater",
                 json::field<&UpdateHighwater::sequence>("sequence"),
                 json::field<&UpdateHighwater::signed_digest>("signed_digest"),
                 json::field<&UpdateHighwater::clock_highwater_ms>("clock_highwater_ms"));

VORN_JSON_FIELDS(AppSettings, "struct AppSettings",
                 json::field<&AppSettings::theme>("theme", json::defaulted),
                 json::field<&AppSettings::locale>("locale", json::defaulted),
                 json::field<&AppSettings::data_dir>("data_dir", json::defaulted),
                 json::field<&AppSettings::check_updates>("check_updates", json::defaulted),
                 json::field<&AppSettings::crash_reports>("crash_reports", json::defaulted),
                 json::field<&AppSettings::first_run_completed>("first_run_completed", json::defaulted),
                 json::field<&AppSettings::onboarding_dismissed>("onboarding_dismissed", json::defaulted),
                 json::field<&AppSettings::update_security>("update_security", json::defaulted),
                 json::field<&AppSettings::update_channel>("update_channel", json::defaulted));

Result<AppSettings, json::RecordParseError> read_settings_text(std::string_view text) {
  return AppSettings::from_json(text);
}

Result<AppSettings, json::ValueReadError> read_settings_value(const json::JsonValue& value) {
  return AppSettings::from_value(value);
}

}  // namespace vorn::desktop::settings
