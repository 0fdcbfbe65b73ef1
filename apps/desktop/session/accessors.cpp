// The session manager's small accessors: each takes "session state" for its whole
// body, or no lock at all.

#include <utility>

#include "session/markers.hpp"
#include "session/record_checks.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

bool SessionManager::signout_requested() { return lock_state()->signout_requested; }

void SessionManager::set_online(bool online, std::optional<std::string> last_error) {
  auto state = lock_state();
  state->online = online;
  state->last_error = std::move(last_error);
}

std::optional<std::string> SessionManager::workspace_id() {
  const auto state = lock_state();
  // A session without a workspace gives the same answer as no session at all.
  if (!state->session || !state->session->workspace) return std::nullopt;
  return state->session->workspace->id;
}

// Returns a copy of the grant. None has two meanings: the state forbids handing it out, or the
// session holds no grant, as after adopt_daemon_session has reset it.
std::optional<SecretText> SessionManager::daemon_refresh_grant() {
  const auto state = lock_state();
  if (state->signout_requested || state->signout_owed || persistence_failed_.load() || state->fence_bump_failed ||
      state->session_unreadable || !state->session) {
    return std::nullopt;
  }
  return state->session->daemon_refresh;
}

void SessionManager::arm_adoption(std::uint64_t epoch) {
  auto state = lock_state();
  if (!state->session) {
    state->adoption_mark.reset();
    return;
  }
  // Only the session verdict outlives the fresh hand-over state, so a rejected session stays
  // rejected and can_deliver_session keeps refusing it.
  const HandoverSession kept = state->handover ? state->handover->session : HandoverSession::none;
  ++state->change_counter;
  state->handover = DaemonHandoverState{};
  state->handover->session = kept;
  state->adoption_mark = epoch;
}

bool SessionManager::can_deliver_session() {
  // These two calls take "session state" themselves, so they come before the lock below. The state
  // can change in between, which is why some flags are tested again under it.
  if (signout_pending()) return false;
  if (!session_usable()) return false;
  const auto state = lock_state();
  if (state->signout_requested || persistence_failed_.load() || state->fence_bump_failed ||
      state->session_unreadable || !state->session || state->session->workspace_rebind_pending) {
    return false;
  }
  return !state->handover || state->handover->session != HandoverSession::rejected;
}

Result<void, native_transport::NativeErrorCode> SessionManager::persist_if_consistent(
    const cloud::SessionFile& record) {
  if (!session_file_consistent(record)) return fail(native_transport::NativeErrorCode::InvalidProof);
  if (!persist_session(parts_.home, record)) {
    // Stays set after this call; session_usable, daemon_refresh_grant and can_deliver_session
    // refuse while it is.
    persistence_failed_.store(true);
    return fail(native_transport::NativeErrorCode::Unavailable);
  }
  return {};
}

Result<void, vorn::platform::OsError> SessionManager::clear_cli_logout_marker() {
  // Cleared before the file is touched, so the flag is down even when the removal fails.
  cli_logout_signout_owed_.store(false);
  return remove_marker(parts_.home, kCliLogoutMarkerFileName);
}

}  // namespace vorn::desktop::session
