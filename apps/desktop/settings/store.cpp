#include "settings/store.hpp"

#include <string>

#include "log/log.hpp"
#include "platform/environment.hpp"
#include "settings/text.hpp"

namespace vorn::desktop::settings {
namespace fs = std::filesystem;

fs::path temporary_path_for(const fs::path& target) {
  auto temp = target;
  temp.replace_extension("json.tmp-" + std::to_string(platform::current_process_id()));
  return temp;
}

fs::path rejected_copy_path(const fs::path& settings_file) {
  return fs::path(settings_file.native() + ".rejected");
}

Result<void, platform::OsError> write_json_atomically(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) VORN_TRY_VOID(platform::create_private_folders(target.parent_path()));
  return platform::replace_file_atomically(target, temporary_path_for(target), bytes);
}

SettingsStore::SettingsStore(fs::path path, AppSettings settings, std::optional<std::string> rejected_text)
    : path_(std::move(path)), state_("settings state", State{std::move(settings), std::move(rejected_text)}) {}

std::unique_ptr<SettingsStore> SettingsStore::load(fs::path path) {
  auto make = [&](AppSettings settings, std::optional<std::string> rejected) {
    return std::make_unique<SettingsStore>(std::move(path), std::move(settings), std::move(rejected));
  };
  auto bytes = platform::read_regular_file(path);
  if (!bytes) return make({}, std::nullopt);
  // Not UTF-8: the defaults without a warning, but the bytes are kept aside before
  // the first save, like any rejected file.
  if (!text::is_valid_utf8(*bytes)) return make({}, std::move(*bytes));
  if (text::is_blank(*bytes)) return make({}, std::nullopt);
  auto record = read_settings_text(*bytes);
  if (!record) {
    log::warn(kLogTarget, "settings.json unreadable ({}); using defaults", record.error().text());
    return make({}, std::move(*bytes));
  }
  return make(std::move(*record), std::nullopt);
}

AppSettings SettingsStore::snapshot() { return state_.lock_or_die()->settings; }

Result<void, platform::OsError> SettingsStore::persist(const fs::path& path, const AppSettings& settings) {
  return write_json_atomically(path, settings_file_text(settings));
}

Result<void, platform::OsError> SettingsStore::save(State& state, AppSettings next) {
  // A file that load rejected (a newer version's member, a hand edit gone wrong)
  // may still hold the user's data folder and the update records: keep its bytes
  // beside it before the defaults overwrite it. A copy that cannot be written is
  // reported once and blocks nothing: settings that can never be saved again would
  // cost more than the copy saves.
  if (state.rejected_text) {
    const auto copy = rejected_copy_path(path_);
    if (auto kept = write_json_atomically(copy, *state.rejected_text)) {
      state.rejected_text.reset();
      log::warn(kLogTarget, "the unreadable settings.json was kept as {}", text::lossy_utf8(copy.native()));
    } else if (!state.rejected_copy_reported) {
      state.rejected_copy_reported = true;
      log::warn(kLogTarget, "could not keep the unreadable settings.json as {}: {}", text::lossy_utf8(copy.native()),
                kept.error().message());
    }
  }
  VORN_TRY_VOID(persist(path_, next));
  // The rejected file is replaced now; its bytes are no longer on disk to copy.
  state.rejected_text.reset();
  state.settings = std::move(next);
  return {};
}

Result<AppSettings, std::string> SettingsStore::update(const json::JsonValue& patch) {
  auto state = state_.lock_or_die();
  const auto* members = patch.as_object();
  if (members == nullptr) return fail(std::string("settings patch must be a JSON object"));
  json::JsonValue merged = public_form(state->settings);
  auto* base = merged.as_object();
  // JsonObject walks its members in ascending byte order of their names.
  for (const auto& [name, value] : *members) {
    auto* slot = base->find(name);
    if (slot == nullptr) return fail("unknown setting `" + name + "`");
    if (name == "data_dir" && value.as_text() && text::is_blank(*value.as_text())) {
      *slot = json::JsonValue();
    } else {
      *slot = value;
    }
  }
  auto next = read_settings_value(merged);
  if (!next) return fail("invalid setting value: " + next.error().message);
  next->update_security = state->settings.update_security;
  next->update_channel = state->settings.update_channel;
  if (auto saved = save(*state, *next); !saved) {
    return fail("cannot write " + text::lossy_utf8(path_.native()) + ": " + saved.error().message());
  }
  return state->settings;
}

Result<AppSettings, platform::OsError> SettingsStore::change(const Change& change) {
  auto state = state_.lock_or_die();
  auto next = change(state->settings);
  if (!next) return state->settings;
  VORN_TRY_VOID(save(*state, std::move(*next)));
  return state->settings;
}

}  // namespace vorn::desktop::settings
