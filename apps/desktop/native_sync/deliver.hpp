#pragma once

// Makes sure the daemon a sync-key request is about to reach holds the sync vault
// key: every sync-key request runs this first and sends itself on exactly the
// connection it gives, so a daemon restarted in between refuses the request rather
// than answering without the vault.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "daemon/supervisor.hpp"
#include "framework/app.hpp"

namespace vorn::desktop::native_sync {

inline constexpr std::string_view kVaultNotAccepted = "the daemon did not accept the protected sync vault";

// Allows the vault's loading again (also after the user's lock), runs one round of
// the session task, which loads the key and hands it to the daemon, then gives the
// daemon connection whose generation recorded the vault as delivered. Fails with
// the connection's error text, or with kVaultNotAccepted. Holds no lock across a
// wait; the vault is left as the round left it.
[[nodiscard]] boost::asio::awaitable<Result<daemon::DaemonConnection, std::string>> deliver_sync_vault(
    fw::AppHandle app);

}  // namespace vorn::desktop::native_sync
