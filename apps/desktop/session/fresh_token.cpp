/*
 * Hands out an access token for the cloud, refreshing it first when the stored one cannot be
 * reused. A call checks that the session may be used, copies what it needs under "session state",
 * and releases that lock before any network wait; afterwards it reads the session again, since it
 * may have changed. If a workspace re-bind is pending, the daemon is reconciled before the token
 * is returned. The caller must hold the manager's `operations` mutex for the whole call, which
 * keeps two refreshes from overlapping.
 */
#include "session/fresh_token.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "daemon/clock.hpp"
#include "device/utc_time.hpp"
#include "session/persistence.hpp"
#include "session/reconciliation.hpp"
#include "session/refresh.hpp"
#include "session/session_errors.hpp"
#include "session/session_manager.hpp"
#include "session/wall_clock.hpp"

namespace vorn::desktop::session {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;
using native_transport::NativeErrorCode;

// A stored token is reused only while more than this many seconds remain.
constexpr std::int64_t kReuseMarginS = 30;
constexpr std::string_view kNoWorkspace = "the refreshed session has no authoritative workspace";
constexpr std::string_view kNoReconciler = "daemon workspace reconciliation is unavailable";
constexpr std::string_view kSessionChanged = "the shell session changed during daemon reconciliation";
constexpr std::string_view kPersistFailed = "workspace.session_persist_failed: ";

CloudError reconciliation_required(std::string_view message) {
  return {std::string(kReconciliationRequired), std::string(message), 0, std::nullopt};
}

// Ends the program in debug builds when no caller holds `operations`.
void expect_operations_held([[maybe_unused]] SessionManager& manager, [[maybe_unused]] std::string_view caller) {
#ifndef NDEBUG
  fw::AsyncMutex& operations = manager.operations();
  // Only checks the mutex and never takes it, so reconcile_workspace_after_refresh can run inside
  // fresh_access_token under the same hold.
  if (operations.held()) return;
  std::fprintf(stderr, "internal error: %.*s called without \"%.*s\" held\n", static_cast<int>(caller.size()),
               caller.data(), static_cast<int>(operations.name().size()), operations.name().data());
  std::abort();
#endif
}

// What a call reads of the session in one step under "session state".
struct Plan {
  // Copies, not references, because the session can be replaced once the lock is released.
  SecretText refresh;
  std::optional<SecretText> stored;  // the token to reuse; none: refresh
  bool native = false;
  bool rebind_pending = false;
  bool switch_pending = false;
};

Result<Plan, CloudError> plan_call(SessionManager& manager, bool force, bool rotation_pending) {
  const auto state = manager.lock_state();
  // A different flag from the `signout_owed` tested by signout_pending. For a session without a
  // native part, this is the check that stops a requested sign-out.
  if (state->signout_requested) return fail(signout_pending_error());
  const auto found = require_session(state->session);
  if (!found) return fail(found.error());
  const cloud::SessionFile& session = *found;
  Plan plan{session.refresh, std::nullopt, session.native.has_value(), session.workspace_rebind_pending,
            session.workspace_switch_pending};
  const auto now = static_cast<std::int64_t>(now_unix_seconds());
  // With now = 1000, a token expiring at 1030 counts as expiring and one expiring at 1031 is
  // reused. A token without a known expiry is not treated as expiring.
  const bool expiring = session.access_exp && *session.access_exp <= now + kReuseMarginS;
  // A pending rotation rules out reuse even when the token has time left, so the call goes through
  // a refresh.
  if (!force && !rotation_pending && session.access && !expiring) plan.stored = *session.access;
  return plan;
}

// The session's access token after a refresh, and whether a re-bind is pending.
struct Refreshed {
  SecretText token;
  bool rebind_pending = false;
};

Result<Refreshed, CloudError> refreshed_token(SessionManager& manager) {
  // Read afresh because the refresh suspended without this lock: the session may have been signed
  // out meanwhile, which gives an error instead of an old token.
  const auto state = manager.lock_state();
  const auto found = require_session(state->session);
  if (!found) return fail(found.error());
  const cloud::SessionFile& session = *found;
  if (!session.access) return fail(signed_out_error());
  return Refreshed{*session.access, session.workspace_rebind_pending};
}

// The native refresh of the loaded browser session; whether it asked for a re-bind.
asio::awaitable<Result<bool, CloudError>> native_refresh(SessionManager& manager, bool rebind_before) {
  auto state = prepare_refresh(manager, false);
  if (!state) co_return fail(native_recovery_error(NativeErrorCode::Unauthorized));
  auto refreshing = refresh_session(*state);
  if (auto done = co_await std::move(refreshing); !done) co_return fail(native_recovery_error(done.error()));
  // True only for a re-bind that this refresh raised. One pending beforehand gives false here, and
  // fresh_access_token picks it up from the session instead.
  co_return !rebind_before && manager.workspace_rebind_pending();
}

// The bearer refresh of a password session and its adoption; whether the adoption
// asked for a re-bind. Without an account-service client: "internal".
asio::awaitable<Result<bool, CloudError>> bearer_refresh(SessionManager& manager, SecretText refresh) {
  // Checked before anything is sent, so a missing device id leaves the refresh token unspent.
  auto device_id = require_device_id(manager.device_id());
  if (!device_id) co_return fail(device_id.error());
  const std::shared_ptr<cloud::CloudClient>& client = manager.parts().cloud_client;
  if (!client) co_return fail(CloudError{"internal", "no account-service client", 0, std::nullopt});
  auto sending = cloud::post_auth_refresh(*client, std::move(refresh), std::move(*device_id));
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  co_return manager.adopt_refreshed_access(std::move(*reply));
}

// The workspace a reconciliation is for: the session's, while a re-bind is pending.
Result<std::string, CloudError> expected_workspace(SessionManager& manager) {
  const auto state = manager.lock_state();
  const std::optional<cloud::SessionFile>& session = state->session;
  if (!session || !session->workspace_rebind_pending || !session->workspace) {
    return fail(reconciliation_required(kNoWorkspace));
  }
  return session->workspace->id;
}

// Commits a reconciliation of `expected` unless the session changed meanwhile; the
// switch mark it cleared.
Result<bool, CloudError> commit_reconciliation(SessionManager& manager, const std::string& expected) {
  // Read before the lock is taken, so the recorded check time is no later than the commit.
  const daemon::SupervisionTime checked_at = daemon::supervision_clock()->now();
  auto state = manager.lock_state();
  // The reconciler ran without this lock. If it worked for workspace A and the session now names
  // B, or the re-bind is no longer pending, clearing the marks would confirm a workspace nobody
  // reconciled.
  if (!state->session || !state->session->workspace_rebind_pending || !state->session->workspace ||
      state->session->workspace->id != expected) {
    return fail(reconciliation_required(kSessionChanged));
  }
  cloud::SessionFile& session = *state->session;
  // Saved before it is cleared and returned to the caller, since roll_back_reconciliation needs
  // the old value if the write fails.
  const bool switch_pending = session.workspace_switch_pending;
  session.suspended_at.reset();
  session.workspace_rebind_pending = false;
  session.workspace_switch_pending = false;
  state->online = true;
  state->last_error.reset();
  state->last_refresh_at = device::utc_seconds_text(now_unix_seconds());
  state->last_check_instant = checked_at;
  state->checked = true;
  return switch_pending;
}

// A commit whose session.bin write failed: the marks pending again, offline.
void roll_back_reconciliation(SessionManager& manager, bool switch_pending, const std::string& write_error) {
  auto state = manager.lock_state();
  // The session may have gone since the commit; the error and the offline state are recorded
  // either way.
  if (state->session) {
    state->session->workspace_rebind_pending = true;
    state->session->workspace_switch_pending = switch_pending;
  }
  state->online = false;
  state->last_error = std::string(kPersistFailed) + write_error;
}

}  // namespace

bool SessionManager::signout_pending() { return lock_state()->signout_owed; }

Result<Usable, CloudError> SessionManager::session_usable() {
  const auto state = lock_state();
  const CloudError unavailable = native_recovery_error(NativeErrorCode::Unavailable);
  // These conditions refuse any session. The sign-out and fence checks further down apply only to
  // a session with a native part.
  if (persistence_failed_.load() || state->recovery_required() || state->session_unreadable) return fail(unavailable);
  // No session also counts as usable here; plan_call is what turns its absence into an error.
  if (!state->session || !state->session->native) return Usable{};
  const cloud::NativeShellSession& native = *state->session->native;
  if (native.publication_pending || native.revocation || state->signout_owed || state->signout_requested) {
    return fail(unavailable);
  }
  // Compares the session's fence with the install's present one, so a session fenced out since it
  // was loaded is refused.
  if (auto fence = fence_result(check_install_fence(*this, native.fence)); !fence) {
    return fail(native_recovery_error(fence.error()));
  }
  // Tells the caller that a rotation is unfinished, which makes plan_call pass over the stored
  // token.
  return Usable{true, native.rotation.has_value()};
}

// `force` skips only the reuse of the stored token; the sign-out and usability checks still apply.
asio::awaitable<Result<FreshToken, CloudError>> SessionManager::fresh_access_token(bool force) {
  expect_operations_held(*this, "fresh_access_token");
  if (signout_pending()) co_return fail(signout_pending_error());
  const auto usable = session_usable();
  if (!usable) co_return fail(usable.error());
  auto plan = plan_call(*this, force, usable->rotation_pending);
  if (!plan) co_return fail(std::move(plan).error());

  FreshToken fresh;
  bool rebind_pending = plan->rebind_pending;
  // A pending workspace switch always refreshes: the new token decides the workspace.
  if (plan->stored && !plan->switch_pending) {
    fresh.token = std::move(*plan->stored);
  } else {
    // A native session refreshes from the manager's own state, so only the bearer path uses up the
    // copied refresh token.
    auto refreshing = plan->native ? native_refresh(*this, plan->rebind_pending)
                                   : bearer_refresh(*this, std::move(plan->refresh));
    auto asked = co_await std::move(refreshing);
    if (!asked) co_return fail(std::move(asked).error());
    auto refreshed = refreshed_token(*this);
    if (!refreshed) co_return fail(std::move(refreshed).error());
    fresh = FreshToken{std::move(refreshed->token), true, *asked};
    // Either source is enough: a re-bind this refresh asked for, or one the session still carries.
    rebind_pending = *asked || refreshed->rebind_pending;
  }
  // Applies to a reused token as well, so a re-bind left over from an earlier failure is tried
  // again. If it fails the caller gets the error and no token.
  if (rebind_pending) {
    auto reconciling = reconcile_workspace_after_refresh(*this, fresh.token);
    if (auto done = co_await std::move(reconciling); !done) co_return fail(std::move(done).error());
  }
  co_return fresh;
}

asio::awaitable<Result<void, CloudError>> reconcile_workspace_after_refresh(SessionManager& manager,
                                                                          const SecretText& /*access_token*/) {
  expect_operations_held(manager, "reconcile_workspace_after_refresh");
  // The workspace id is copied out under the lock, and the commit later compares it with the
  // session's.
  auto expected = expected_workspace(manager);
  if (!expected) co_return fail(std::move(expected).error());
  const WorkspaceReconciler* reconciler = manager.workspace_reconciler();
  if (!reconciler) co_return fail(reconciliation_required(kNoReconciler));
  auto reconciling = (*reconciler)(*expected);
  if (auto done = co_await std::move(reconciling); !done) {
    // The commit has not run, so the session's pending marks are still set and the next call tries
    // again.
    manager.require_reconciliation();
    co_return fail(std::move(done).error());
  }
  const auto switch_pending = commit_reconciliation(manager, *expected);
  if (!switch_pending) co_return fail(switch_pending.error());
  // The commit is made in memory first because save_session writes the manager's own session. If
  // the write fails the marks are set back, so memory does not claim a reconciliation that the
  // disk lacks.
  if (auto saved = manager.save_session(); !saved) {
    roll_back_reconciliation(manager, *switch_pending, saved.error());
    co_return fail(session_persist_failed_error(std::move(saved).error()));
  }
  co_return Result<void, CloudError>{};
}

}  // namespace vorn::desktop::session
