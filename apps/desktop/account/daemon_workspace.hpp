#pragma once

// The daemon moved to the session's workspace and trusted again once daemon, shell
// session and events principal agree: the command-line logout check before the
// move, the switch itself, its verification, and the whole reconciliation after a
// refresh re-bound the session's workspace. Every daemon call goes through the
// application's ApiClient on the connection taken first. The program ends without
// a Supervisor, a SessionManager and an ApiClient among the application's objects.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "daemon/supervisor.hpp"
#include "framework/app.hpp"
#include "native_transport/session_manager.hpp"

namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::account {

inline constexpr std::string_view kWorkspacesCurrentPath = "/v1/workspaces/current";

enum class CliLogoutCheck : std::uint8_t { proceed, signed_out };

// What the verification after a switch checks against.
struct VerificationInput {
  std::string workspace_id;
  daemon::DaemonConnection connection;
  std::uint64_t expected_epoch = 0;
  // The sync vault key counts as delivered only when the session was not delivered
  // again, the key was, and on the expected epoch.
  bool redelivered = false;
  bool sync_key_delivered = false;
  std::optional<std::uint64_t> delivery_epoch;
};

// The daemon's session state on `connection`: signed_out when it was signed out
// from its command line since the logout baseline and the app followed it (with
// `defer`, only noted and left owed to the session task: the caller holds
// `operations`); otherwise proceed, the baseline updated for an aligned daemon.
// No status at all: proceed.
[[nodiscard]] boost::asio::awaitable<CliLogoutCheck> daemon_cli_logout_check(const fw::AppHandle& app,
                                                                            const daemon::DaemonConnection& connection,
                                                                            bool defer);

// Arms the adoption for the connection, then POST "/v1/workspaces/current"
// {"workspace_id": id}: the daemon's status when it names `workspace_id`.
[[nodiscard]] boost::asio::awaitable<Result<native_transport::DaemonSessionStatus, cloud::CloudError>>
switch_daemon_workspace(const fw::AppHandle& app, const daemon::DaemonConnection& connection,
                        std::string workspace_id);

// Ok at once with `skip`, else verify_daemon_workspace.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> verify_after_switch(const fw::AppHandle& app,
                                                                                        VerificationInput input,
                                                                                        bool skip);

// Reads the daemon's session state again and records it as adopted when daemon,
// shell session and events principal name the same workspace and identity.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> verify_daemon_workspace(
    const fw::AppHandle& app, VerificationInput input);

// The daemon's reconciliation with a refresh that re-bound the session's workspace
// to `workspace_id`: the status published, the command-line logout check
// (deferred), the switch and its verification, all on one connection.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> reconcile_daemon_workspace(
    fw::AppHandle app, std::string workspace_id);

// Installs reconcile_daemon_workspace as `manager`'s workspace reconciler, holding
// `app` without keeping it alive; a second install fails with the manager's text.
[[nodiscard]] Result<void, std::string> install_workspace_reconciler(const fw::AppHandle& app,
                                                                     session::SessionManager& manager);

}  // namespace vorn::desktop::account
