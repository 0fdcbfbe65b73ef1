#pragma once

// The settings store: the one holder and writer of settings.json. The record sits
// behind the lock "settings state"; every writer holds the lock while it copies the
// record, changes the copy, writes the whole file and only then makes the copy
// current, so the file always matches the last record made current and a record
// that failed to be written never becomes current.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/files.hpp"
#include "settings/app_settings.hpp"

namespace vorn::desktop::settings {

// Writes `bytes` over `target` through the sibling "<stem>.json.tmp-<pid>" (a leftover
// of that name from an earlier failed write is replaced), flushed to disk before the
// rename and with the folder flushed after it, so that a crash leaves the old file or
// the new one, never an empty or partial one. Creates the target's folder (missing
// folders owner-only) first.
Result<void, platform::OsError> write_json_atomically(const std::filesystem::path& target,
                                                      std::string_view bytes);

// The temporary name write_json_atomically uses for `target` in this process.
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Where a settings.json that could not be read is kept before the first save
// replaces it: "settings.json.rejected" beside it.
[[nodiscard]] std::filesystem::path rejected_copy_path(const std::filesystem::path& settings_file);

class SettingsStore {
 public:
  // Reads the file: a missing, unreadable, non-UTF-8 or blank file gives the default
  // record silently; a file that is not one valid record gives the default record
  // and the warning "settings.json unreadable (<reason>); using defaults". Writes
  // nothing.
  static std::unique_ptr<SettingsStore> load(std::filesystem::path path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // A copy of the current record, all nine members.
  [[nodiscard]] AppSettings snapshot();

  // Merges a patch of public members over the current record and saves it. Errors:
  // "settings patch must be a JSON object", "unknown setting `x`" (the first unknown
  // name in byte order), "invalid setting value: <reason>", "cannot write <path>:
  // <os error>". Every success rewrites the file, also for an empty patch.
  Result<AppSettings, std::string> update(const json::JsonValue& patch);

  // The write discipline for other writers (the update code): under the lock,
  // `change` gets the current record and returns the record to save, or nothing to
  // leave record and file alone. The saved (or unchanged) record is returned.
  using Change = std::function<std::optional<AppSettings>(const AppSettings&)>;
  Result<AppSettings, platform::OsError> change(const Change& change);

  // Encodes the record as settings.json's text and writes it atomically. Called
  // only by holders of the store's lock.
  static Result<void, platform::OsError> persist(const std::filesystem::path& path,
                                                 const AppSettings& settings);

  explicit SettingsStore(std::filesystem::path path, AppSettings settings,
                         std::optional<std::string> rejected_text);

 private:
  struct State {
    AppSettings settings;
    // The bytes of a file that load rejected; copied aside before the first save.
    std::optional<std::string> rejected_text;
    bool rejected_copy_reported = false;  // a failed copy is reported once
  };

  // Copies a rejected file aside (when one is pending; a failed copy does not stop
  // the save), writes `next` and makes it current.
  Result<void, platform::OsError> save(State& state, AppSettings next);

  std::filesystem::path path_;
  NamedLock<State> state_;
};

}  // namespace vorn::desktop::settings
