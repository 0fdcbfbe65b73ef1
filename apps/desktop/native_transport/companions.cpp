// The daemon session companions: the two views of the daemon's session state, the
// daemon sign-out and the settlement of a command-line logout. No retries here:
// the session manager owns them.

#include <memory>

#include "api/api_client.hpp"
#include "daemon/supervisor.hpp"
#include "log/log.hpp"
#include "native_transport/native_host.hpp"
#include "native_transport/session_manager.hpp"

namespace vorn::desktop::native_transport {
namespace {

constexpr std::string_view kShellTarget = "vorn_desktop_lib";
constexpr std::string_view kSignOutPath = "/v1/licence/sign-out";

// The daemon's session status; nothing when there is no connection, a shared
// object is missing or the state cannot be read. Nothing is logged.
boost::asio::awaitable<std::optional<DaemonSessionStatus>> session_status(const fw::SharedObjects& objects) {
  const auto supervisor = objects.get<daemon::Supervisor>();
  if (!supervisor) co_return std::nullopt;
  const auto connection = supervisor->connection_snapshot();
  if (!connection) co_return std::nullopt;
  const auto client = objects.get<api::ApiClient>();
  const auto session = objects.get<SessionManager>();
  if (!client || !session) co_return std::nullopt;
  co_return co_await session->read_daemon_session_state(*client, *supervisor, *connection);
}

}  // namespace

boost::asio::awaitable<std::optional<DaemonSessionIdentity>> NativeHost::daemon_session_identity() {
  auto status = co_await session_status(*objects_);
  if (!status) co_return std::nullopt;
  co_return DaemonSessionIdentity{std::move(status->device_id), std::move(status->sign_pub),
                                  status->state != "signed_out"};
}

boost::asio::awaitable<std::optional<DaemonSessionMarkers>> NativeHost::daemon_session_markers() {
  auto status = co_await session_status(*objects_);
  if (!status) co_return std::nullopt;
  co_return DaemonSessionMarkers{status->logout_seq, status->sign_pub, status->registered_kx_marker};
}

boost::asio::awaitable<bool> NativeHost::post_daemon_sign_out() {
  const auto supervisor = objects_->get<daemon::Supervisor>();
  if (!supervisor) co_return false;
  const auto connection = supervisor->connection_snapshot();
  if (!connection) co_return false;
  const auto client = objects_->get<api::ApiClient>();
  if (!client) co_return false;
  // Named, not a temporary of the awaited expression: this compiler destroys such
  // a coroutine argument twice.
  api::ApiRequest request{"POST", std::string(kSignOutPath)};
  auto reply = co_await api::daemon_call(*client, *supervisor, *connection, std::move(request));
  if (!reply) {
    log::warn(kShellTarget, "daemon sign-out failed ({})", reply.error());
    co_return false;
  }
  if (reply->status == 204) co_return true;
  log::warn(kShellTarget, "daemon answered {} to {}", reply->status, kSignOutPath);
  co_return false;
}

boost::asio::awaitable<void> NativeHost::settle_cli_logout() {
  const auto session = objects_->get<SessionManager>();
  if (!session) co_return;
  if (auto settled = co_await session->record_cli_logout_signout(); !settled) {
    log::warn(kTarget, "cannot sign the app out after the command-line logout ({})", settled.error());
  }
  session->publish_status();
}

}  // namespace vorn::desktop::native_transport
