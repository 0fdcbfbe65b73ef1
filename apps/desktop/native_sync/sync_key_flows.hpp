#pragma once

// The sync-key commands that work with the recovery files the user chooses: the
// lock (local first, then the daemon), the hand-over of the current code for a key
// change, and the recovery that proves the current code and replaces it in the same
// step. The caller holds `cycle_lock` for the whole flow, across the choosers, the
// file work and the daemon request. No recovery file is ever deleted or rewritten,
// so an interrupted recovery is repeated by choosing the same two files. Every copy
// of a code is a SecretText, wiped whatever the outcome.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "framework/app.hpp"
#include "native_sync/recovery_dialogs.hpp"
#include "native_sync/sync_error.hpp"
#include "native_sync/sync_records.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::native_sync {

inline constexpr std::string_view kLockPath = "/v1/sync/keys/lock";
inline constexpr std::string_view kRotationCodePath = "/v1/sync/keys/rotation-code";
inline constexpr std::string_view kRecoverPath = "/v1/sync/keys/recover";

inline constexpr std::string_view kLockNotDone = "sync lock did not complete; retry the lock command";
inline constexpr std::string_view kRotationCodeRefused = "this recovery file does not open the current sync key";
inline constexpr std::string_view kRotationNotDone =
    "the sync key change did not complete; the recovery file was not changed, so select the same file to retry";
inline constexpr std::string_view kRecoveryNotDone =
    "sync recovery did not complete; both recovery files were retained, so select the same files to retry";
inline constexpr std::string_view kNotCanonicalFile = "the selected file does not contain a canonical Vorn recovery code";

// A recovery-file chooser: the app's open or save chooser, or a test's.
using RecoveryChooser = std::function<boost::asio::awaitable<RecoveryDialogAnswer>()>;

// Locks the vault by the user, then (the vault's lock released) raises
// `change_counter` and clears the hand-over's sync_ready under "session state",
// publishes the status, and asks the daemon on the current connection to lock
// (204 only). The local steps are never undone. Failure: the message.
[[nodiscard]] boost::asio::awaitable<Result<void, std::string>> lock_sync_keys(fw::AppHandle app,
                                                                               session::SessionManager& manager);

// POSTs {"recovery_code":…} to the rotation-code path through the native sync request.
[[nodiscard]] boost::asio::awaitable<Result<SyncKeyState, NativeSyncError>> send_rotation_code_request(
    fw::AppHandle app, const SecretText& code);

// POSTs {"recovery_code":…,"replacement_recovery_code":…} to the recover path.
[[nodiscard]] boost::asio::awaitable<Result<SyncKeyState, NativeSyncError>> send_recover_request(
    fw::AppHandle app, const SecretText& current, const SecretText& replacement);

// The current code from the file `open` chooses, handed to the daemon for a key
// change. Only the daemon's refusal of the code is kRotationCodeRefused; every other
// request failure is kRotationNotDone. Publishes the status after success and
// cancel only. Failure: the message.
[[nodiscard]] boost::asio::awaitable<Result<SyncCommandReply, std::string>> hand_rotation_code(
    fw::AppHandle app, RecoveryChooser open);

// The current code from the file `open` chooses and the code of the file `save`
// chooses (written with a new code when absent, never replaced), sent together to
// the daemon. Publishes the status after success and cancel only.
[[nodiscard]] boost::asio::awaitable<Result<SyncCommandReply, NativeSyncError>> recover_sync_keys(
    fw::AppHandle app, RecoveryChooser open, RecoveryChooser save);

}  // namespace vorn::desktop::native_sync
