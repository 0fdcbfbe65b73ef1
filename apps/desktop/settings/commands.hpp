#pragma once

// The front-end commands settings_get and settings_set. The dispatcher reads their
// arguments and hands over the store and the helpers of the calling context.

#include <string>

#include "common/result.hpp"
#include "json/value.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"

namespace vorn::desktop::settings {

// Applies a saved theme to the calling window.
class WindowThemeApplier {
 public:
  virtual ~WindowThemeApplier() = default;
  virtual Result<void, std::string> apply_theme(Theme theme) = 0;
};

// Starts or stops error reports for the new choice (with the supervisor's data
// home) and tells the daemon.
class CrashReportSwitch {
 public:
  virtual ~CrashReportSwitch() = default;
  virtual void set_crash_reports(bool enabled) = 0;
};

// The public form of the current record.
[[nodiscard]] json::JsonValue settings_get(SettingsStore& store);

// Merges `patch` and saves it, then applies the theme and the error-report choice
// when the patch names them (after the store's lock is released, whether or not the
// value changed). The error is the text the front end receives as a JSON string.
Result<json::JsonValue, std::string> settings_set(SettingsStore& store, const json::JsonValue& patch,
                                                  WindowThemeApplier& window, CrashReportSwitch& reports);

}  // namespace vorn::desktop::settings
