#pragma once

// The desktop's own choosers of recovery files: where the user keeps a new code
// (save) and which file proves the current one (open). Their titles follow the
// interface language; the filter, the starting folder and the default name are
// fixed. An answer is a local path, cancelled (nullopt) or an error text.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/file_chooser.hpp"

namespace vorn::desktop::native_sync {

inline constexpr std::string_view kDialogClosed = "the native recovery-file dialog closed unexpectedly";
inline constexpr std::string_view kNotLocalFile = "the selected recovery file is not a local file";

struct RecoveryDialogTexts {
  std::string open_title;
  std::string save_title;
  std::string filter_name;
  friend bool operator==(const RecoveryDialogTexts&, const RecoveryDialogTexts&) = default;
};

// A chosen local path, or nullopt when the user cancelled; else the error text.
using RecoveryDialogAnswer = Result<std::optional<std::filesystem::path>, std::string>;

// Portuguese when the settings' locale is exactly "pt-BR"; English otherwise, and
// without a settings store.
[[nodiscard]] RecoveryDialogTexts recovery_dialog_texts(const fw::AppHandle& app);

// The filter `name` over "*.txt", each letter in both cases.
void add_recovery_filter(fw::FileChooserRequest& request, std::string name);

// The user's Documents folder, else Downloads, else the home folder: the next one
// only when a folder is not known at all. The first known is used only when it is a
// real folder (not a link); otherwise none.
[[nodiscard]] std::optional<std::filesystem::path> recovery_start_folder();

// "vorn-recovery-YYYY-MM-DD.txt" of the local date of `when` (the UTC date when
// the local time cannot be had).
[[nodiscard]] std::string recovery_default_name(std::time_t when);

// The chooser's answer as a dialog answer: none is cancelled; a path stays; a
// "file:" URI of this machine becomes its path; any other URI is kNotLocalFile.
[[nodiscard]] RecoveryDialogAnswer recovery_dialog_path(const std::optional<std::string>& chosen);

// Show the open (one file) or save chooser and await its answer without blocking
// the runtime; a chooser that ended without an answer gives kDialogClosed.
[[nodiscard]] boost::asio::awaitable<RecoveryDialogAnswer> pick_recovery_file(fw::AppHandle app, std::string title,
                                                                              std::string filter_name);
[[nodiscard]] boost::asio::awaitable<RecoveryDialogAnswer> pick_recovery_save_path(fw::AppHandle app,
                                                                                   std::string title,
                                                                                   std::string filter_name);

// The pick operations with the texts of the interface language, each holding its
// own copy of the handle.
[[nodiscard]] boost::asio::awaitable<RecoveryDialogAnswer> recovery_open_dialog_task(const fw::AppHandle& app);
[[nodiscard]] boost::asio::awaitable<RecoveryDialogAnswer> recovery_file_dialog_task(const fw::AppHandle& app);

// Whether `replacement` names the same file as `current`: equal paths (component
// by component, letter case counting), else equal canonical forms; a replacement
// that does not exist yet is compared through its folder's canonical form.
[[nodiscard]] bool same_recovery_path(const std::filesystem::path& current, const std::filesystem::path& replacement);

}  // namespace vorn::desktop::native_sync
