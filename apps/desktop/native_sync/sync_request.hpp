#pragma once

// The one routine through which a sync-key request that carries a recovery code
// reaches the daemon: it makes sure the daemon holds the sync vault, then posts on
// exactly that daemon connection, so a daemon restarted in between refuses the
// request. Only status 200 with a valid public state succeeds; the daemon's own
// messages never reach the caller.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "framework/app.hpp"
#include "native_sync/sync_error.hpp"
#include "native_sync/sync_records.hpp"

namespace vorn::desktop::native_sync {

// POSTs `body` (JSON text) to `path` on the connection deliver_sync_vault gives.
// The body is wiped whether it was sent or not, and so is the daemon's reply. A
// daemon error whose code is "sync.recovery_invalid" is "sync.recovery_outdated"
// (400); every other failure is "sync.native_recovery_failed" (500).
[[nodiscard]] boost::asio::awaitable<Result<SyncKeyState, NativeSyncError>> send_native_sync_request(
    fw::AppHandle app, std::string path, SecretBytes body);

}  // namespace vorn::desktop::native_sync
