/*
 * Moves the loaded session to another workspace at the account service so that a crash or a lost
 * answer leaves it marked as unsettled. cloud_phase runs the steps in order while it holds the
 * operations lock: mark and store, get a token, send the request, then check the reply and store
 * the switched session. A failed request or a refused reply goes to reconcile_ambiguous_switch,
 * which lets a forced refresh decide. The steps share the manager's state, which they lock in
 * short blocks that end before the next co_await. Switching and restoring use the same phase and
 * differ in how the previous workspace is read and reported.
 */
#include "session/workspace_switch.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "cloud/wire_text.hpp"
#include "events/session_manager.hpp"
#include "log/log.hpp"
#include "session/persistence.hpp"
#include "session/reconciliation.hpp"
#include "session/record_checks.hpp"
#include "session/refresh.hpp"
#include "session/session_errors.hpp"
#include "session/token_claims.hpp"
#include "session/wall_clock.hpp"

namespace vorn::desktop::session {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;

// A token is reused only with more than 30 s left: one expiring at 100 is reused at 69 (31 left)
// and refreshed at 70 (30 left).
constexpr std::int64_t kReuseMarginS = 30;
constexpr std::string_view kMarkNotSaved = "cannot persist the fail-closed workspace transition before switching: ";

CloudError error_of(std::string_view code, std::string message, std::uint16_t status) {
  return {std::string(code), std::move(message), status, std::nullopt};
}

CloudError switch_signed_out() { return error_of("auth.signed_out", "sign in before switching workspaces", 401); }
CloudError workspace_unavailable() {
  return error_of("workspace.unavailable", "the current workspace is unavailable", 409);
}

// The session changes of the fail-closed mark, under "session state".
void apply_mark(SessionManager::State& state) {
  cloud::SessionFile& session = *state.session;
  session.daemon_refresh.reset();  // a SecretText wipes itself when dropped
  session.suspended_at.reset();
  // A rebind is owed only when the session has a workspace, while the switch mark below is set in
  // either case.
  session.workspace_rebind_pending = session.workspace.has_value();
  session.workspace_switch_pending = true;
  reset_handover_locked(state);
  state.online = false;
  state.last_error = std::string(kReconciliationRequired);
  state.sync_ready_generation.reset();
}

// "exp" as YYYY-MM-DDTHH:MM:SS.000Z in UTC.
std::optional<SecretText> expiry_text(std::int64_t exp) {
  const auto seconds = static_cast<std::time_t>(exp);
  std::tm parts{};
  // gmtime_r gives null when the year does not fit its int field, so an absurd claim ends as no
  // expiry. An exp of 0 gives 1970-01-01T00:00:00.000Z.
  if (::gmtime_r(&seconds, &parts) == nullptr) return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts) == 0) return std::nullopt;
  return cloud::validate_utc_timestamp(SecretText(std::string_view(text)));
}

// Step 8 of the store: the native grant of `copy` given the reply's token and workspace.
Result<void, std::string> update_native_grant(cloud::SessionFile& copy, const cloud::SwitchWorkspaceReply& reply,
                                              std::optional<std::int64_t> exp) {
  // The caller must have checked that `copy.native` is set. The grant is changed in place, also
  // before a late failure, so this may run only on a clone and not on the loaded session.
  cloud::NativeShellSession& native = *copy.native;
  cloud::NativeGrant& grant = native.grant;
  if (reply.access.size() < 1 || reply.access.size() > 8192) return fail(std::string("invalid native access"));
  auto id = cloud::validate_uuid_v4_owned(SecretText(reply.workspace.id));
  auto name = cloud::validate_display_name(SecretText(reply.workspace.name));
  if (!id || !name || !events::is_canonical_uuid(id->view())) return fail(std::string("invalid native workspace"));
  // A native grant needs an expiry, so a token without "exp" is refused here, while a session
  // without a native part takes such a token and stores no expiry.
  auto expires = exp ? expiry_text(*exp) : std::nullopt;
  if (!expires) return fail(std::string("invalid native access expiry"));
  grant.access = reply.access;
  grant.access_expires_at = std::move(*expires);
  grant.workspace = cloud::NativeWorkspaceRef{std::move(*id), std::move(*name)};
  // The check comes after the three assignments because it has to see the new token, expiry and
  // workspace together with the unchanged target, install id and shell grant id.
  if (!access_token_matches_grant(grant, native.target, native.fence.install_id.view(),
                                  native.pair.shell_grant_id.view())) {
    return fail(std::string("native workspace authority mismatch"));
  }
  return {};
}

// The shared cloud phase; `forward` tells the two forms apart.
asio::awaitable<Result<PreviousWorkspace, CloudError>> cloud_phase(SessionManager& manager, std::string workspace_id,
                                                                   bool forward) {
  auto locking = manager.operations().lock();
  // `held` lives in the coroutine frame, so operations stays locked across every co_await below,
  // the settling refresh included.
  const auto held = co_await std::move(locking);
  const auto was_pending = persist_failclosed_transition(manager);
  if (!was_pending) co_return fail(was_pending.error());
  // A failure from here on leaves the stored mark in place; the session stays mid-switch until a
  // reconciliation clears it.
  auto getting = switch_access_token(manager, *was_pending);
  auto token = co_await std::move(getting);
  if (!token) co_return fail(std::move(token).error());

  PreviousWorkspace previous;
  if (forward) {
    // Read after the token step, since a refresh there can change the session or a sign-out can
    // remove it.
    const auto state = manager.lock_state();
    if (!state->session) co_return fail(switch_signed_out());
    if (!state->session->workspace) co_return fail(workspace_unavailable());
    previous = {state->session->workspace->id, state->session->workspace->name};
  } else {
    // The restore form fills in the id alone. That is enough, because restore_workspace_locked
    // drops the value and passes on just success or the error.
    auto current = manager.workspace_id();
    if (!current) co_return fail(workspace_unavailable());
    previous.id = std::move(*current);
  }

  const std::shared_ptr<cloud::CloudClient>& client = manager.parts().cloud_client;
  if (!client) co_return fail(error_of("internal", "no account-service client", 0));
  auto sending = cloud::switch_workspace_cloud(*client, std::move(*token), workspace_id);
  auto reply = co_await std::move(sending);
  // An error does not prove that the service left the workspace alone: the request may have been
  // carried out and its answer lost. So the error is settled by a refresh and not returned
  // directly.
  if (!reply) {
    auto settling = reconcile_ambiguous_switch(std::move(previous), std::move(reply).error(), manager, workspace_id);
    co_return co_await std::move(settling);
  }
  auto checked = check_switch_reply(manager, *reply, workspace_id);
  if (checked) co_return previous;
  if (forward) log::error(kLogTarget, "cannot persist a workspace switch: {}", checked.error());
  // Every refused reply gets this code, a mismatch as well as a failed store; the message tells
  // them apart. The service has already answered the request, so the refresh has to find out which
  // workspace now holds.
  CloudError refused = error_of(kSwitchPersistFailed, std::move(checked).error(), 0);
  auto settling = reconcile_ambiguous_switch(std::move(previous), std::move(refused), manager, workspace_id);
  co_return co_await std::move(settling);
}

}  // namespace

Result<bool, CloudError> persist_failclosed_transition(SessionManager& manager) {
  bool was_pending = false;
  {
    // Read before apply_mark sets the flag, as afterwards it would be true for each call and
    // switch_access_token could no longer reuse a token.
    const auto state = manager.lock_state();
    was_pending = state->session && state->session->workspace_switch_pending;
  }
  {
    auto state = manager.lock_state();
    if (state->signout_requested || state->signout_owed) return fail(signout_pending_error());
    if (!state->session) return fail(switch_signed_out());
    apply_mark(*state);
  }
  // The mark must be on disk before the request leaves. When the save fails, the error stops
  // cloud_phase before it sends anything, and the mark is not taken back here.
  if (auto saved = manager.save_session(); !saved) {
    (void)settle_signed_out_session_file(manager, *manager.lock_state());
    return fail(error_of(kSwitchPersistFailed, std::string(kMarkNotSaved) + saved.error(), 0));
  }
  return was_pending;
}

asio::awaitable<Result<SecretText, CloudError>> switch_access_token(SessionManager& manager, bool was_pending) {
  if (manager.signout_pending()) co_return fail(signout_pending_error());
  const auto usable = manager.session_usable();
  if (!usable) co_return fail(usable.error());
  // Declared outside the block so that the copy outlives the state lock, which must not be held
  // during the refresh request.
  SecretText refresh;
  {
    const auto state = manager.lock_state();
    if (state->signout_requested) co_return fail(signout_pending_error());
    if (!state->session) co_return fail(signed_out_error());
    const cloud::SessionFile& session = *state->session;
    const auto now = static_cast<std::int64_t>(now_unix_seconds());
    // A token without a known expiry counts as fresh.
    const bool fresh = !session.access_exp || *session.access_exp - now > kReuseMarginS;
    // After an earlier unfinished switch the stored token may name a workspace that no longer
    // holds, so it is refreshed even when its expiry is far off.
    if (!was_pending && !usable->rotation_pending && session.access && fresh) co_return *session.access;
    refresh = session.refresh;
  }
  if (usable->native) {
    auto prepared = prepare_refresh(manager, false);
    // Whatever stopped the preparation, the caller sees it as Unauthorized; a failure of the
    // refresh itself keeps its own code.
    if (!prepared) co_return fail(native_recovery_error(native_transport::NativeErrorCode::Unauthorized));
    auto refreshing = refresh_session(*prepared);
    if (auto done = co_await std::move(refreshing); !done) co_return fail(native_recovery_error(done.error()));
  } else {
    auto device_id = require_device_id(manager.device_id());
    if (!device_id) co_return fail(device_id.error());
    const std::shared_ptr<cloud::CloudClient>& client = manager.parts().cloud_client;
    if (!client) co_return fail(error_of("internal", "no account-service client", 0));
    auto sending = cloud::post_auth_refresh(*client, std::move(refresh), std::move(*device_id));
    auto reply = co_await std::move(sending);
    if (!reply) co_return fail(std::move(reply).error());
    if (auto adopted = manager.adopt_refreshed_access(std::move(*reply)); !adopted) {
      co_return fail(std::move(adopted).error());
    }
  }
  // Both branches leave the new token in the session and not in a local. It is read back under a
  // new lock, since the session may have gone while the refresh ran.
  const auto state = manager.lock_state();
  if (!state->session || !state->session->access) co_return fail(signed_out_error());
  co_return *state->session->access;
}

Result<void, std::string> check_switch_reply(SessionManager& manager, cloud::SwitchWorkspaceReply& reply,
                                             const std::string& workspace_id) {
  const std::string_view token = reply.access.view();
  const auto ws = token_workspace_claim(token);
  // The requested id, the reply's workspace and the token's claim must all agree. With "B"
  // requested, a reply naming "B" whose token names "A", or has no workspace claim, is a mismatch.
  if (reply.workspace.id != workspace_id || !ws || !*ws || **ws != workspace_id) {
    return fail(std::string(kSwitchMismatch));
  }
  // Ensured before the barrier, which "ready attempt" never comes under.
  const auto identity = manager.load_device_identity_locked();
  // Held until the function returns, so the session change and the notification at the end fall
  // under one hold of the barrier. It is taken before the state lock; keep that order.
  const auto barrier = manager.events_barrier()->lock_or_die();
  // Taken before the session changes, because notify_principal_change is given the old principal.
  const events::EventsPrincipal principal = manager.events_principal();
  const std::optional<std::string> sub = token_string_claim(token, "sub");
  // An unconfirmed token does not fail the switch. It just leaves principal_user_id as it was, so
  // a subject is recorded only from a token that names this device.
  const bool confirmed = sub && events::is_canonical_uuid(*sub) && events::is_canonical_uuid(workspace_id) &&
                         identity && token_string_claim(token, "dev") == identity->get().device_id;
  {
    auto state = manager.lock_state();
    // The request was awaited without the state lock, so a sign-out or a failed store may have
    // come in between; the reply must not bring such a session back.
    if (state->signout_owed || state->fence_bump_failed || manager.persistence_failed().load() || !state->session) {
      return fail(std::string(kSwitchSessionChanged));
    }
    cloud::SessionFile& session = *state->session;
    if (session.native) {
      const cloud::NativeShellSession& native = *session.native;
      if (check_install_fence(manager, native.fence) != FenceCheck::matches) {
        return fail(std::string("native authority changed"));
      }
      if (native.publication_pending || native.revocation || native.rotation || session.principal_pending) {
        return fail(std::string("native session recovery is required"));
      }
    }
    const std::optional<std::int64_t> exp = token_exp_claim(token);
    session.daemon_refresh.reset();
    // The old session is stored without its daemon refresh token before the new record is built.
    // If building the record fails, the file has already lost that token.
    if (auto written = manager.persist_session(manager.parts().home, session); !written) {
      (void)settle_signed_out_session_file(manager, *state);
      return fail(std::move(written).error());
    }
    // The changes go into a clone that replaces the loaded session only after it is stored, so a
    // failed store leaves the old workspace in memory.
    auto copy = secure_clone_session(session);
    if (!copy) return fail(std::string("native session unavailable"));
    cloud::SessionFile record = std::move(*copy);
    if (record.native) {
      if (auto updated = update_native_grant(record, reply, exp); !updated) return fail(std::move(updated).error());
    }
    record.access = reply.access;
    record.access_exp = exp;
    record.workspace = cloud::WorkspaceRef{reply.workspace.id, reply.workspace.name};
    record.daemon_refresh.reset();
    record.suspended_at.reset();
    record.workspace_rebind_pending = true;
    record.workspace_switch_pending = true;
    if (confirmed) record.principal_user_id = sub;
    record.principal_pending = false;
    if (auto written = manager.persist_session(manager.parts().home, record); !written) {
      // Once set, this flag makes the check above refuse later switch replies too.
      if (record.native) manager.persistence_failed().store(true);
      return fail(std::move(written).error());
    }
    session = std::move(record);
    reset_handover_locked(*state);
    // A handover still pending here was begun for the session just replaced, so it must not go on.
    if (state->handover && state->handover->session == HandoverSession::pending) {
      state->handover->session = HandoverSession::none;
    }
    state->sync_ready_generation.reset();
    state->last_error = std::string(kReconciliationRequired);
  }
  manager.notify_principal_change(principal, false);
  return {};
}

asio::awaitable<Result<PreviousWorkspace, CloudError>> reconcile_ambiguous_switch(PreviousWorkspace previous,
                                                                                 CloudError error,
                                                                                 SessionManager& manager,
                                                                                 std::string workspace_id) {
  auto refreshing = manager.fresh_access_token(true);
  auto refreshed = co_await std::move(refreshing);
  if (refreshed) {
    // The refreshed session decides, not the earlier error: when a switch from A to B lost its
    // answer and the session now names B, the call succeeds with A as the previous workspace.
    if (manager.workspace_id() == workspace_id) co_return previous;
    co_return fail(std::move(error));
  }
  const CloudError r = std::move(refreshed).error();
  {
    auto state = manager.lock_state();
    if (!state->session) {
      reset_handover_locked(*state);
    } else {
      apply_mark(*state);
      // Makes the access token count as expired: 0 minus the current time is never above the 30 s
      // margin, so switch_access_token will refresh it.
      state->session->access_exp = 0;
    }
    state->adoption_mark.reset();
    state->sync_ready_generation.reset();
    state->online = false;
    state->last_error = std::string(kReconciliationRequired);
  }
  // A failed save is only logged, as the caller gets an error in any case.
  if (auto saved = manager.save_session(); !saved) {
    log::error(kLogTarget, "cannot persist fail-closed workspace state: {}", saved.error());
    (void)settle_signed_out_session_file(manager, *manager.lock_state());
  }
  // This code passes through unchanged so that callers can still recognise it. For other codes the
  // refresh's code goes into the message, and the error that began the settling is dropped.
  if (r.code == kDaemonSessionMissing) co_return fail(r);
  co_return fail(error_of(kReconciliationRequired,
                          "the workspace request was ambiguous and authoritative reconciliation failed (" + r.code +
                              "); retry before using profiles",
                          0));
}

asio::awaitable<Result<PreviousWorkspace, CloudError>> SessionManager::switch_workspace_locked(
    std::string workspace_id) {
  auto phase = cloud_phase(*this, std::move(workspace_id), true);
  co_return co_await std::move(phase);
}

asio::awaitable<Result<void, CloudError>> SessionManager::restore_workspace_locked(std::string workspace_id) {
  auto phase = cloud_phase(*this, std::move(workspace_id), false);
  auto done = co_await std::move(phase);
  if (!done) co_return fail(std::move(done).error());
  co_return Result<void, CloudError>{};
}

}  // namespace vorn::desktop::session
