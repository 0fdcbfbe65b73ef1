/*
 * Turns what the sign-in asks of its surroundings into calls on the rest of the program, by three
 * routes. Clock, browser and device name go straight to platform and session helpers. The daemon
 * operations look the shared NativeHost up through the weak application handle and forward to it,
 * each with its own answer for a missing host. The account-service requests take client and keys
 * from the DeviceContext they are given and do not consult the application handle.
 */
#include "lib/signin_environment.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cloud/native_daemon_grant.hpp"
#include "cloud/native_refresh.hpp"
#include "cloud/native_transactions.hpp"
#include "daemon/clock.hpp"
#include "device_identity/identity_check.hpp"
#include "lib/session_task.hpp"
#include "native_transport/native_host.hpp"
#include "platform/shell_open.hpp"
#include "session/session_manager.hpp"
#include "session/wall_clock.hpp"
#include "signin/browser_fields.hpp"
#include "signin/handover.hpp"

namespace vorn::desktop {
namespace {

using native_transport::NativeErrorCode;
using native_transport::NativeHost;

// Keeps nothing between calls but the weak handle: the host is looked up anew each time, so one
// operation can find it and the next one not.
class AppSigninEnvironment final : public signin::SigninEnvironment {
 public:
  explicit AppSigninEnvironment(const fw::AppHandle& app) : app_(app) {}

  std::int64_t now_ms() override { return session::now_unix_ms(); }

  // The local shared pointer stays in the coroutine frame, so the clock outlives the wait on it.
  boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    const std::shared_ptr<daemon::Clock> clock = daemon::supervision_clock();
    co_await clock->sleep(std::chrono::milliseconds(ms));
  }

  // The negation turns shell_open's result round: true here means that it reported no error.
  bool open_browser(std::string_view url) override { return !platform::shell_open(std::string(url)); }

  std::optional<std::string> device_name() override { return signin::machine_display_name(); }

  // A missing host is reported as Service, the same value a caller handles as a preflight error,
  // because PrepareError is this operation's own error type.
  boost::asio::awaitable<Result<void, signin::PrepareError>> prepare() override {
    const auto host = native_host();
    if (!host) co_return fail(signin::PrepareError::Service);
    co_return co_await host->native_preflight();
  }

  // The install is bound against the session files in the manager's home, so the manager passed in
  // decides which folder is used, not the one registered with the application.
  Result<void, NativeErrorCode> admit(session::SessionManager& manager) override {
    const auto host = native_host();
    if (!host) return fail(NativeErrorCode::Unavailable);
    native_transport::SessionFileContext files{manager.parts().home};
    return host->bind_native_install(files);
  }

  bool daemon_child_available() override {
    const auto host = native_host();
    return host && host->native_child_available();
  }

  // An empty answer also stands for a missing host, so by itself it does not prove that the daemon
  // holds no session.
  boost::asio::awaitable<std::optional<native_transport::DaemonSessionMarkers>> read_daemon_session() override {
    const auto host = native_host();
    if (!host) co_return std::nullopt;
    co_return co_await host->daemon_session_markers();
  }

  boost::asio::awaitable<std::optional<native_transport::DaemonSessionIdentity>> daemon_session() override {
    const auto host = native_host();
    if (!host) co_return std::nullopt;
    co_return co_await host->daemon_session_identity();
  }

  // True without a host: with nothing to post to, the sign-out counts as done and the caller has
  // nothing to repeat. Otherwise the post's result is negated, so an error from it gives false.
  boost::asio::awaitable<bool> sign_out_daemon() override {
    const auto host = native_host();
    if (!host) co_return true;
    co_return !co_await host->post_daemon_sign_out();
  }

  // Without a host this finishes quietly, and the void result does not tell the caller that
  // nothing was settled.
  boost::asio::awaitable<void> cli_logout_step(session::SessionManager&) override {
    const auto host = native_host();
    if (host) co_await host->settle_cli_logout();
  }

  // `message` is consumed, so a retry needs a fresh copy. `install` and `device` are references
  // read only once the awaitable runs, so they must live until then; the id is copied into a
  // string of its own for the call.
  boost::asio::awaitable<Result<SecretBytes, NativeErrorCode>> native_operation(
      const native_transport::NativeInstallFile& install, const cloud::NativeTargetDevice& device,
      SecretBytes message) override {
    const auto host = native_host();
    if (!host) co_return fail(NativeErrorCode::Unavailable);
    co_return co_await host->native_transport_run(std::string(install.install_id.view()),
                                                  signin::native_target_of(device), std::move(message));
  }

  // The caller must already hold `cycle_lock`, as the round does not take it. The `desktop::`
  // prefix is needed because this member hides the free function of the same name. The handle
  // moves into the round and keeps the application alive for its length; with the application
  // gone, no round runs. The manager argument is unused, since the round finds its own among the
  // application's objects.
  boost::asio::awaitable<void> session_task_step(session::SessionManager&) override {
    if (auto app = app_.lock()) co_await desktop::session_task_step(std::move(*app));
  }

  // Here and in the requests below, `context.cloud_client` is dereferenced unchecked, so it must
  // be set, and the referenced arguments must outlive the awaited call.
  signin::NativeCall<cloud::NativeCreateReplyV2> create_transaction(const device::DeviceContext& context,
                                                                   const cloud::NativeCreateRequest& request) override {
    co_return co_await cloud::create_native_transaction(*context.cloud_client, context.keys, request);
  }

  signin::NativeCall<cloud::NativePollReplyV2> poll_transaction(const device::DeviceContext& context,
                                                               const cloud::NativePollRequest& request) override {
    co_return co_await cloud::poll_native_transaction(*context.cloud_client, context.keys, request);
  }

  signin::NativeCall<cloud::NativeRedeemReplyV2> redeem_transaction(const device::DeviceContext& context,
                                                                   const cloud::NativeRedeemRequest& request) override {
    co_return co_await cloud::redeem_native_transaction(*context.cloud_client, context.keys, request);
  }

  signin::NativeCall<void> cancel_transaction(const device::DeviceContext& context,
                                             const cloud::NativeCancelRequest& request, bool legacy_reply) override {
    co_return co_await cloud::cancel_native_transaction(*context.cloud_client, context.keys, request, legacy_reply);
  }

  signin::NativeCall<cloud::NativeRefreshReply> refresh_native(const device::DeviceContext& context,
                                                              const cloud::NativeRefreshRequest& request) override {
    co_return co_await cloud::refresh_native_grant(*context.cloud_client, request, context.keys);
  }

  // The two ids are views, so the text behind them must stay in place until the request has
  // finished.
  signin::NativeCall<cloud::NativeDaemonGrantReply> daemon_grant(const device::DeviceContext& context,
                                                                const SecretText& op_id, const SecretText& access_token,
                                                                std::string_view device_id,
                                                                std::string_view install_id) override {
    co_return co_await cloud::request_daemon_grant(*context.cloud_client, context.keys, op_id, access_token, device_id,
                                                   install_id);
  }

 private:
  // Null when the application is gone or holds no NativeHost, so callers test one pointer for
  // both. The application handle is dropped on return: an operation that awaits afterwards keeps
  // the host alive, not the application.
  [[nodiscard]] std::shared_ptr<NativeHost> native_host() const {
    auto app = app_.lock();
    return app ? app->state<NativeHost>() : nullptr;
  }

  fw::WeakAppHandle app_;
};

}  // namespace

// `app` is used only to make the weak handle, so the caller's own handle may go away afterwards.
std::shared_ptr<signin::SigninEnvironment> make_app_signin_environment(const fw::AppHandle& app) {
  return std::make_shared<AppSigninEnvironment>(app);
}

}  // namespace vorn::desktop
