#pragma once

// A fresh daemon session for the current workspace: minted at the account service,
// stored as the session's daemon grant and delivered to the daemon at once; the
// guard in front of it that follows a command-line logout of the daemon instead; and
// the recovery pair run after the account service reports the daemon's session
// missing. Callers hold `cycle_lock` and never `operations`. Nothing here logs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "cloud/session_file.hpp"
#include "common/result.hpp"
#include "daemon/supervisor.hpp"
#include "native_transport/session_manager.hpp"
#include "session/identity_match.hpp"
#include "session/session_manager.hpp"

namespace vorn::fw {
class AppHandle;
}

namespace vorn::desktop::delivery_guard {

inline constexpr std::string_view kSessionsPath = "/v1/auth/sessions";
inline constexpr std::string_view kDaemonSessionPath = "/v1/licence/session";

// What a delivery did, on the connection of credential epoch `epoch`: a session
// minted (or a waiting one taken) and delivered, or nothing delivered because the
// daemon was found signed out from its command line (then the caller must not
// verify the daemon's workspace).
struct DeliveryOutcome {
  std::uint64_t epoch = 0;
  bool redelivered = false;
  bool skip_verification = false;

  friend bool operator==(const DeliveryOutcome&, const DeliveryOutcome&) = default;
};

using Delivery = Result<DeliveryOutcome, cloud::CloudError>;

// "internal" with `message`, status 0, no details.
[[nodiscard]] cloud::CloudError internal_error(std::string message);

// The loaded session, or "auth.signed_out" / "sign in before reconciling the daemon
// workspace" (401).
[[nodiscard]] Result<std::reference_wrapper<const cloud::SessionFile>, cloud::CloudError> require_session_workspace(
    const std::optional<cloud::SessionFile>& session);

// The daemon's reported session against this desktop's device, signing key and
// workspace; an aligned daemon naming another account than the known principal's
// differs.
[[nodiscard]] session::IdentityMatch session_delivery_identity(session::SessionManager& manager,
                                                               const native_transport::DaemonSessionStatus& status);

// The command-line logout check of a daemon that reported `status`: true when it
// was signed out from its command line since the logout baseline (read afresh) and
// the app followed it (finish_cli_logout_signout with `defer`); an aligned daemon's
// logout sequence other than the baseline, or with none recorded, becomes the
// baseline.
[[nodiscard]] boost::asio::awaitable<bool> follow_cli_logout(const fw::AppHandle& app,
                                                             session::SessionManager& manager,
                                                             const native_transport::DaemonSessionStatus& status,
                                                             bool defer);

// Reads the daemon's session state on `connection`: true when the daemon was signed
// out from its command line since the logout baseline and the app followed it
// (signed out now); an aligned daemon's newer logout sequence becomes the baseline.
[[nodiscard]] boost::asio::awaitable<Result<bool, cloud::CloudError>> read_daemon_alignment(
    const fw::AppHandle& app, const daemon::DaemonConnection& connection, session::SessionManager& manager);

// The guard, then mint_daemon_session unless it followed a command-line logout.
[[nodiscard]] boost::asio::awaitable<Delivery> delivery_guard_check(const fw::AppHandle& app,
                                                                   const daemon::DaemonConnection& connection,
                                                                   session::SessionManager& manager,
                                                                   std::string workspace_id);

// Mints a daemon session for the password session in `workspace_id` (or takes the
// grant still waiting), stores it, then hands it to the daemon on `connection` and
// adopts what the daemon holds. `operations` is held from the session check to the
// grant's storing and released before anything goes to the daemon. The program
// ends without an ApiClient, a Supervisor and a SessionManager among `app`'s objects.
[[nodiscard]] boost::asio::awaitable<Delivery> mint_daemon_session(const fw::AppHandle& app,
                                                                  const daemon::DaemonConnection& connection,
                                                                  session::SessionManager& manager,
                                                                  std::string workspace_id);

// delivery_guard_check for the session's workspace on the supervisor's current
// connection.
[[nodiscard]] boost::asio::awaitable<Delivery> delivery_check(const fw::AppHandle& app,
                                                             session::SessionManager& manager);

// With a session whose workspace waits to be re-bound, a fresh access token under
// `operations` (the token dropped): where the reconciliation's failure surfaces.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> token_step(session::SessionManager& manager);

// delivery_check, then token_step; the outcome is delivery_check's.
[[nodiscard]] boost::asio::awaitable<Delivery> delivery_check_and_token_step(const fw::AppHandle& app,
                                                                            session::SessionManager& manager);

}  // namespace vorn::desktop::delivery_guard
