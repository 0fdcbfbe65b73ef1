#include "session/reconciliation.hpp"

#include <optional>
#include <string>
#include <utility>

#include "events/session_manager.hpp"
#include "session/persistence.hpp"
#include "session/session_errors.hpp"
#include "session/token_claims.hpp"

namespace vorn::desktop::session {
namespace {

// The hand-over state after a reset: nothing observed, `session` kept.
DaemonHandoverState reset_state(HandoverSession session) {
  DaemonHandoverState reset;
  reset.session = session;
  return reset;
}

// Whether the session's workspace must be re-bound after a refresh whose token
// carries the workspace claim `ws`: only a claim equal to the session's workspace,
// or neither having one, leaves it to a pending switch.
bool needs_rebind(const cloud::SessionFile& session, const Result<std::optional<std::string>, ClaimError>& ws) {
  if (ws && *ws && session.workspace && **ws == session.workspace->id) return session.workspace_switch_pending;
  if (ws && !*ws && !session.workspace) return session.workspace_switch_pending;
  return true;
}

}  // namespace

void reset_handover_locked(SessionManager::State& state) {
  ++state.change_counter;
  state.adoption_mark.reset();
  if (!state.session) {
    state.handover.reset();
    return;
  }
  state.handover = reset_state(state.handover ? state.handover->session : HandoverSession::none);
}

Result<bool, cloud::CloudError> SessionManager::adopt_refreshed_access(cloud::RefreshReply reply) {
  // Loaded before the barrier, which "ready attempt" never comes under.
  const auto identity = load_device_identity_locked();
  const auto barrier = events_barrier_->lock_or_die();
  const events::EventsPrincipal previous = events_principal();

  const std::string_view token = reply.access.view();
  const std::optional<std::string> sub = canonical_uuid_or_none(token_string_claim(token, "sub"));
  const auto ws = token_workspace_claim(token);
  const std::optional<std::int64_t> exp = token_exp_claim(token);
  const bool confirmed = sub && ws && *ws && events::is_canonical_uuid(**ws) && identity &&
                         token_string_claim(token, "dev") == identity->get().device_id;
  bool rebind = false;
  {
    auto state = lock_state();
    if (!state->session) return fail(signed_out_error());
    cloud::SessionFile& session = *state->session;
    rebind = needs_rebind(session, ws);
    session.refresh = std::move(reply.refresh);
    session.access = std::move(reply.access);
    session.access_exp = exp;
    if (confirmed) session.principal_user_id = sub;
    if (rebind) {
      session.suspended_at.reset();
      if (ws && *ws) {
        std::optional<std::string> name;
        if (session.workspace && session.workspace->id == **ws) name = std::move(session.workspace->name);
        session.workspace = cloud::WorkspaceRef{**ws, std::move(name)};
      } else {
        // No workspace to trust: the next use refreshes again.
        session.workspace.reset();
        session.access_exp = 0;
      }
      session.workspace_rebind_pending = true;
      session.daemon_refresh.reset();
      state->sync_ready_generation =
          state->handover && state->handover->sync_ready ? state->handover->generation : std::nullopt;
      reset_handover_locked(*state);
      state->online = false;
      state->last_error = std::string(kReconciliationRequired);
    }
  }
  notify_principal_change(previous, false);
  if (auto stored = save_session(); !stored) {
    // Memory holds the new tokens, disk the old ones: fail closed. A re-bind also
    // settles session.bin, which removes a password session's file.
    persistence_failed_.store(true);
    if (rebind) (void)settle_signed_out_session_file(*this, *lock_state());
    return fail(session_persist_failed_error(std::move(stored).error()));
  }
  return rebind;
}

bool SessionManager::workspace_rebind_pending() {
  const auto state = lock_state();
  return state->session && state->session->workspace_rebind_pending;
}

void SessionManager::require_reconciliation() {
  auto state = lock_state();
  reset_handover_locked(*state);
  state->online = false;
  state->last_error = std::string(kReconciliationRequired);
}

void SessionManager::reset_handover(HandoverSession value) {
  auto state = lock_state();
  if (!state->session) {
    state->handover.reset();
    state->adoption_mark.reset();
    return;
  }
  ++state->change_counter;
  state->handover = reset_state(value);
}

void SessionManager::discard_daemon_grant() {
  {
    const auto barrier = events_barrier_->lock_or_die();
    const events::EventsPrincipal previous = events_principal();
    {
      auto state = lock_state();
      if (state->session) state->session->daemon_refresh.reset();
    }
    notify_principal_change(previous, false);
    write_session_file();
  }
  reset_handover(HandoverSession::rejected);
  lock_state()->adoption_mark.reset();
}

}  // namespace vorn::desktop::session
