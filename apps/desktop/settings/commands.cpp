/*
 * Serves the front end's reading and changing of settings: a change is first merged and saved by
 * the store, and only then handed to the window and the error reports.
 */
#include "settings/commands.hpp"

#include "log/log.hpp"

namespace vorn::desktop::settings {

json::JsonValue settings_get(SettingsStore& store) { return public_form(store.snapshot()); }

Result<json::JsonValue, std::string> settings_set(SettingsStore& store, const json::JsonValue& patch,
                                                  WindowThemeApplier& window, CrashReportSwitch& reports) {
  // The data folder moves only with its data, through change_data_dir.
  if (patch.find("data_dir") != nullptr) {
    return fail(std::string("use change_data_dir to change the data folder"));
  }
  auto result = store.update(patch);
  if (!result) return fail(std::move(result.error()));
  const AppSettings& updated = *result;
  if (patch.find("theme") != nullptr) {
    // The record is already saved, so a theme that cannot be applied is logged and the command
    // still succeeds.
    if (auto applied = window.apply_theme(updated.theme); !applied) {
      log::warn("vorn_desktop_lib", "could not apply saved window theme: {}", applied.error());
    }
  }
  // Takes the value from the saved record, not from the raw patch.
  if (patch.find("crash_reports") != nullptr) reports.set_crash_reports(updated.crash_reports);
  return public_form(updated);
}

}  // namespace vorn::desktop::settings
