/*
 * Makes the sign-out still owed to the daemon, and brings the app into line when the daemon was
 * signed out first. sign_out_daemon fixes on one connection, then goes from evidence to action: a
 * logout sequence above the baseline, a daemon that reports itself signed out, and only then the
 * two posts. A step that fails leaves the debt standing for a later call. The baseline ties the
 * runs together: it is written after a successful sign-out and compared at the start of the next
 * one. finish_cli_logout_signout covers the other direction, the app's own sign-out.
 */
#include "delivery_guard/sign_out.hpp"

#include <memory>
#include <string>
#include <utility>

#include "api/api_client.hpp"
#include "delivery_guard/required_state.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "session/daemon_session.hpp"
#include "session/sign_out.hpp"
#include "session/signout_debts.hpp"

namespace vorn::desktop::delivery_guard {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kShellTarget = "vorn_desktop_lib";
// Logged in two cases with opposite results: an unreadable status keeps the debt and returns
// false, while a command-line logout settles it and returns true.
constexpr std::string_view kNotMadeNow =
    "the owed daemon sign-out is not made now (command-line logout, or the service cannot be read)";
constexpr std::string_view kNothingToRevoke = "daemon holds no session; nothing to revoke";

// One POST of the daemon's sign-out: true when the daemon answered as `done`
// says; otherwise the warning, `failed` naming what a failed call failed at.
asio::awaitable<bool> post(const api::ApiClient& client, daemon::Supervisor& supervisor,
                           const daemon::DaemonConnection& connection, std::string_view path,
                           std::optional<api::RequestBody> body, bool (*done)(unsigned), std::string_view failed) {
  // Named, not a temporary of the awaited expression: this compiler destroys such
  // a coroutine argument twice.
  api::ApiRequest request{"POST", std::string(path)};
  request.body = std::move(body);
  auto calling = api::daemon_call(client, supervisor, connection, std::move(request));
  const auto reply = co_await std::move(calling);
  if (!reply) {
    log::warn(kShellTarget, "daemon {} failed ({}); will retry", failed, reply.error());
    co_return false;
  }
  // A reply with an unwanted status counts like a call that failed: a warning and false. Nothing
  // is sent again from here; that depends on the debt staying owed.
  if (done(reply->status)) co_return true;
  log::warn(kShellTarget, "daemon answered {} to {}; will retry", reply->status, path);
  co_return false;
}

// Settled for the connection taken first, when it is still the current one.
bool settle_if_current(session::SessionManager& manager, daemon::Supervisor& supervisor,
                       const daemon::DaemonConnection& connection, std::string_view line) {
  // When the connection has changed, the answers came from a daemon that is no longer the current
  // one and say nothing about its successor, so the debt is kept.
  if (!supervisor.ensure_same_connection(connection)) return false;
  (void)session::settle_daemon_signout(manager, connection.epoch);
  log::info(kShellTarget, "{}", line);
  return true;
}

}  // namespace

asio::awaitable<std::optional<native_transport::DaemonSessionStatus>> read_daemon_session_boxed(
    const fw::SharedObjects& app, const daemon::DaemonConnection& connection) {
  const auto client = app.get<api::ApiClient>();
  const auto supervisor = app.get<daemon::Supervisor>();
  if (!client || !supervisor) co_return std::nullopt;
  auto reading = session::read_session_status(*client, *supervisor, connection);
  co_return co_await std::move(reading);
}

asio::awaitable<bool> sign_out_daemon(const fw::SharedObjects& app) {
  const auto manager = required(app.get<session::SessionManager>(), "sign_out_daemon", "SessionManager");
  const auto supervisor = app.get<daemon::Supervisor>();
  const auto client = app.get<api::ApiClient>();
  if (!supervisor || !client) co_return false;
  auto taken = supervisor->connection_snapshot();
  if (!taken) co_return false;
  const daemon::DaemonConnection connection = std::move(*taken);
  // The connection is taken before the debt is looked at, so without a daemon the answer is false
  // even when nothing is owed. What lock_state() returns is a temporary that ends with this
  // condition, so it is not held across the awaits below.
  if (!manager->lock_state()->daemon_logout_owed) co_return true;

  auto reading = read_daemon_session_boxed(app, connection);
  const auto status = co_await std::move(reading);
  if (!status) {
    log::info(kShellTarget, "{}", kNotMadeNow);
    co_return false;
  }
  const auto baseline = session::read_daemon_logout_baseline(manager->parts().home);
  // With a baseline of 4, a reported 5 is a command-line logout; a reported 4, or either number
  // missing, goes on to the next check.
  if (status->logout_seq && baseline && *status->logout_seq > *baseline) {
    session::note_cli_logout(*manager, *status->logout_seq);
    (void)session::settle_daemon_signout(*manager, connection.epoch);
    log::info(kShellTarget, "{}", kNotMadeNow);
    co_return true;
  }
  auto asking = session::daemon_reports_signed_out(app, connection);
  if (co_await std::move(asking)) co_return settle_if_current(*manager, *supervisor, connection, kNothingToRevoke);

  // The sign-out is posted even when the lock failed, but both must succeed to settle the debt.
  // The lock accepts any 2xx status, the sign-out only 204.
  auto locking = post(*client, *supervisor, connection, kSyncLockPath, api::RequestBody(json::JsonObjectBuilder().finish()),
                      [](unsigned s) { return s >= 200 && s <= 299; }, "sync lock");
  const bool locked = co_await std::move(locking);
  auto signing_out = post(*client, *supervisor, connection, kDaemonSignOutPath, std::nullopt,
                          [](unsigned s) { return s == 204; }, "sign-out");
  const bool signed_out = co_await std::move(signing_out);
  // The sequence is read again so that the app's own sign-out is not later taken for a
  // command-line one: if it moved the sequence from 4 to 5, the baseline becomes 5 and a later 5 >
  // 5 is false. This depends on the sign-out alone, not on the lock. When the reading fails, an
  // empty value is passed on, not the older number.
  if (signed_out) {
    auto rereading = read_daemon_session_boxed(app, connection);
    const auto after = co_await std::move(rereading);
    session::write_daemon_logout_baseline(manager->parts().secret_store, after ? after->logout_seq : std::nullopt);
  }
  if (locked && signed_out &&
      settle_if_current(*manager, *supervisor, connection, "daemon sync key locked and session cleared")) {
    co_return true;
  }
  // A post can take effect although its reply was lost, so the daemon is asked once more before
  // the debt is left standing. Settling still requires the same connection.
  auto asking_again = session::daemon_reports_signed_out(app, connection);
  if (co_await std::move(asking_again)) co_return settle_if_current(*manager, *supervisor, connection, kNothingToRevoke);
  co_return false;
}

asio::awaitable<void> finish_cli_logout_signout(const fw::AppHandle& app, session::SessionManager& manager,
                                                std::uint64_t logout_seq, bool defer) {
  session::note_cli_logout(manager, logout_seq);
  if (defer) {
    // The flag is stored before the wake, so the woken task finds it set.
    manager.cli_logout_signout_owed().store(true);
    manager.task_wake().wake();
    co_return;
  }
  auto recording = session::record_cli_logout_signout(manager);
  // A failure is only logged, so the status below is published whether or not the sign-out was
  // recorded.
  if (const auto recorded = co_await std::move(recording); !recorded) {
    log::warn(kShellTarget, "cannot sign the app out after the command-line logout ({}); will retry",
              recorded.error().code);
  }
  session::SessionManager::publish_status(app);
}

}  // namespace vorn::desktop::delivery_guard
