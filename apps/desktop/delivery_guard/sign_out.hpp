#pragma once

// The daemon's side of a sign-out and the command-line logout path: the owed
// daemon sign-out made and settled for one daemon connection, a daemon found signed
// out from its own command line followed by the app's own sign-out, and the
// daemon's session status as both read it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/supervisor.hpp"
#include "framework/shared_objects.hpp"
#include "native_transport/session_manager.hpp"
#include "session/session_manager.hpp"

namespace vorn::fw {
class AppHandle;
}

namespace vorn::desktop::delivery_guard {

inline constexpr std::string_view kSyncLockPath = "/v1/sync/keys/lock";
inline constexpr std::string_view kDaemonSignOutPath = "/v1/licence/sign-out";

// The daemon's session status on `connection` (GET "/v1/licence"); none when the
// call fails, the reply cannot be read, or `app` holds no ApiClient or Supervisor.
[[nodiscard]] boost::asio::awaitable<std::optional<native_transport::DaemonSessionStatus>> read_daemon_session_boxed(
    const fw::SharedObjects& app, const daemon::DaemonConnection& connection);

// Makes the owed daemon sign-out: its sync key locked and its session cleared,
// settled for the connection taken first. A daemon above the logout baseline was
// signed out from its command line: recorded and settled with nothing sent. True
// when nothing is owed any more; false when it stays owed (no daemon, a failure, or
// the connection changed). The program ends without a SessionManager among `app`'s
// objects.
[[nodiscard]] boost::asio::awaitable<bool> sign_out_daemon(const fw::SharedObjects& app);

// The app follows a command-line logout of the daemon reported as `logout_seq`:
// noted, then either left owed to the session task (`defer`) or signed out now,
// the status published either way.
[[nodiscard]] boost::asio::awaitable<void> finish_cli_logout_signout(const fw::AppHandle& app,
                                                                    session::SessionManager& manager,
                                                                    std::uint64_t logout_seq, bool defer);

}  // namespace vorn::desktop::delivery_guard
