/*
 * Answers the session commands with a snapshot of the session's status, after running a session
 * round or a sign-out where the command calls for one. Work that changes the session runs under
 * the manager's cycle lock, while the state lock is taken only for short reads and writes that
 * never span a co_await. The commands answer as unavailable until the application and its manager
 * exist. A sign-out records what is owed before it contacts the daemon, then signs the manager out
 * and judges the result from the state left behind.
 */
#include "lib/commands_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "delivery_guard/sign_out.hpp"
#include "lib/account_frame.hpp"
#include "lib/session_task.hpp"
#include "session/markers.hpp"
#include "session/session_errors.hpp"
#include "session/session_manager.hpp"
#include "signin/signin_state.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
using session::SessionManager;

// The state lock is held while the status is copied and released on return, so the caller gets a
// value of its own.
session::SessionStatus snapshot(SessionManager& manager) {
  const auto state = manager.lock_state();
  return manager.status_snapshot(*state);
}

CommandResult answer_snapshot(session::SessionStatus status) {
  auto text = status_snapshot_json(std::move(status));
  if (!text) return fail_text(std::move(text).error());
  return std::move(*text);
}

// The application and its manager; none before the set-up ran.
struct SessionApp {
  fw::AppHandle app;
  // Shared ownership keeps the manager alive while a coroutine that holds this is suspended.
  std::shared_ptr<SessionManager> manager;
};

std::optional<SessionApp> session_app(const ShellServices& services) {
  if (!services.app) return std::nullopt;
  auto manager = services.app->state<SessionManager>();
  if (!manager) return std::nullopt;
  return SessionApp{*services.app, std::move(manager)};
}

asio::awaitable<CommandResult> session_state(std::shared_ptr<ShellServices> services) {
  const auto found = session_app(*services);
  if (!found) co_return fail_unavailable("session_state");
  co_return answer_snapshot(snapshot(*found->manager));
}

asio::awaitable<CommandResult> session_refresh(std::shared_ptr<ShellServices> services) {
  const auto found = session_app(*services);
  if (!found) co_return fail_unavailable("session_refresh");
  session::SessionStatus status;
  {
    auto locking = hold_cycle_lock(*found->manager);
    // Named so that the lock lasts to the end of the block; an unnamed result would be gone after
    // this statement.
    const auto held = co_await std::move(locking);
    auto stepping = session_task_step(found->app);
    co_await std::move(stepping);
    SessionManager::publish_status(found->app);
    // Taken while the cycle lock is still held, so it shows the state this round left.
    // session_handover takes its snapshot after the release, so a later round may already show in
    // it.
    status = snapshot(*found->manager);
  }
  co_return answer_snapshot(std::move(status));
}

// run_session_refresh_task's wait, round and release, with the commands' rule that
// once the lock is held the round runs to its end.
asio::awaitable<CommandResult> session_handover(std::shared_ptr<ShellServices> services) {
  const auto found = session_app(*services);
  if (!found) co_return fail_unavailable("session_handover");
  {
    auto locking = hold_cycle_lock(*found->manager);
    const auto held = co_await std::move(locking);
    auto stepping = session_task_step(found->app);
    co_await std::move(stepping);
  }
  co_return answer_snapshot(snapshot(*found->manager));
}

// The outcome of a sign-out that ran: the snapshot once no browser session is loaded
// and nothing failed to be stored, else the recovery error.
Result<session::SessionStatus, cloud::CloudError> signed_out_outcome(SessionManager& manager) {
  // Any one of three signs fails the sign-out: a native session still loaded, a failed store, or a
  // failed fence bump. A session whose `native` part is empty does not count as loaded.
  const bool failed = manager.persistence_failed().load();
  const auto state = manager.lock_state();
  const bool native_loaded = state->session && state->session->native;
  if (native_loaded || failed || state->fence_bump_failed) {
    return fail(session::native_recovery_error(native_transport::NativeErrorCode::Unavailable));
  }
  return manager.status_snapshot(*state);
}

// The user's sign-out: every side made owed, then the daemon and the account
// service tried. Only the wait for `cycle_lock` ends by the task's cancellation;
// once it is held the sign-out runs to its end and only the reply is lost.
asio::awaitable<CommandResult> cloud_logout(std::shared_ptr<ShellServices> services) {
  const auto found = session_app(*services);
  const auto signin = services->app ? services->app->state<signin::Signin>() : nullptr;
  if (!found || !signin) co_return fail_unavailable("cloud_logout");
  SessionManager& manager = *found->manager;
  std::uint64_t attempt = 0;
  (void)signin->cancel(found->app, attempt);
  // Starts as a failure, so success can come only from signed_out_outcome below.
  Result<session::SessionStatus, cloud::CloudError> outcome =
      fail(session::native_recovery_error(native_transport::NativeErrorCode::Unavailable));
  {
    auto locking = hold_cycle_lock(manager);
    const auto held = co_await std::move(locking);
    (void)manager.clear_cli_logout_marker();
    // Marked before the first call that can suspend for long, so the session already counts as
    // signed out while the daemon is being contacted.
    manager.mark_signed_out();
    {
      // The inner block releases the state lock before the marker is stored and before the next
      // co_await.
      auto state = manager.lock_state();
      state->daemon_logout_owed = true;
      state->daemon_signed_out_epoch.reset();
    }
    // Stored before the daemon is tried, so the debt is on record if that attempt does not finish.
    session::persist_daemon_logout_marker(manager);
    // The result is dropped on purpose: a daemon that cannot be signed out must not stop the
    // sign-out below.
    auto signing_out_daemon = delivery_guard::sign_out_daemon(found->app.objects());
    (void)co_await std::move(signing_out_daemon);
    // Marked again because other work may have run while the daemon call was suspended.
    manager.mark_signed_out();
    {
      // Taken inside the cycle lock, in that order, and held until the outcome is read, so the
      // state judged is the one sign_out left.
      auto locking_operations = manager.operations().lock();
      const auto operating = co_await std::move(locking_operations);
      auto signing_out = manager.sign_out();
      co_await std::move(signing_out);
      outcome = signed_out_outcome(manager);
    }
    SessionManager::publish_status(found->app);
  }
  // Runs after both locks are released and before the outcome is looked at, so a failed sign-out
  // gets it too.
  signin->reset_if_current(attempt);
  if (!outcome) co_return fail_cloud(std::move(outcome).error());
  co_return answer_snapshot(std::move(*outcome));
}

}  // namespace

// The serialised status is passed on as ready text, which keeps the member order it was written
// in.
Result<JsonText, std::string> status_snapshot_json(session::SessionStatus status) {
  return JsonText{session::serialize_session_status(status)};
}

void register_session_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  bodies.set("session_state", TaskBody([services](CommandArgs) { return session_state(services); }));
  bodies.set("session_refresh", TaskBody([services](CommandArgs) { return session_refresh(services); }));
  bodies.set("session_handover", TaskBody([services](CommandArgs) { return session_handover(services); }));
  bodies.set("cloud_logout", TaskBody([services](CommandArgs) { return cloud_logout(services); }));
}

}  // namespace vorn::desktop
