#pragma once

// The user's settings record and its outward forms: the public form the front end
// sees (seven members) and the file form of settings.json (the public form plus the
// update code's update_channel and update_security).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace vorn::desktop::settings {

inline constexpr std::string_view kLogTarget = "vorn_desktop_lib::settings";

// Values in declared order.
enum class Theme { Dark, Light, System };
enum class UpdateChannel { Stable, Beta };
VORN_JSON_ENUM_DECL(Theme);
VORN_JSON_ENUM_DECL(UpdateChannel);

[[nodiscard]] std::string_view theme_name(Theme theme);
[[nodiscard]] std::string_view channel_name(UpdateChannel channel);

// The newest signed update metadata accepted so far on one channel.
struct UpdateHighwater {
  std::uint64_t sequence = 0;
  std::string signed_digest;
  std::int64_t clock_highwater_ms = 0;

  VORN_JSON_RECORD(UpdateHighwater);
  friend bool operator==(const UpdateHighwater&, const UpdateHighwater&) = default;
};

// Members in declared order; a default-constructed record is the default record.
struct AppSettings {
  Theme theme = Theme::System;
  std::string locale = "system";
  std::optional<std::string> data_dir;
  bool check_updates = true;
  bool crash_reports = true;
  bool first_run_completed = false;
  bool onboarding_dismissed = false;
  std::map<std::string, UpdateHighwater> update_security;  // keyed by channel name
  UpdateChannel update_channel = UpdateChannel::Stable;

  VORN_JSON_RECORD(AppSettings);
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The seven public members as an object (the merge base of a patch, and the replies
// of settings_get and settings_set).
[[nodiscard]] json::JsonValue public_form(const AppSettings& settings);

// The public form as compact text with the members in declared order.
[[nodiscard]] std::string public_form_text(const AppSettings& settings);

// The bytes of settings.json: the file form, indented by two spaces, members sorted by
// name at every level, ending with one line feed. update_channel is written only when
// it is "beta", update_security only when it has entries.
[[nodiscard]] std::string settings_file_text(const AppSettings& settings);

// Reads settings.json's text as one whole record; the error is the reader's message
// with its line and column.
[[nodiscard]] Result<AppSettings, json::RecordParseError> read_settings_text(std::string_view text);

// Reads a record from a parsed value (a merged public form) by the same member
// rules; the error carries no position.
[[nodiscard]] Result<AppSettings, json::ValueReadError> read_settings_value(const json::JsonValue& value);

}  // namespace vorn::desktop::settings
