#include "session/session_manager.hpp"

#include <utility>

#include "platform/lock_ranks.hpp"

namespace vorn::desktop::session {

SessionManager::SessionManager()
    : barrier_(events::make_identity_barrier()),
      state_(RankedName{kSessionStateLockName, lock_ranks::kSessionState}) {}

events::EventsPrincipal SessionManager::events_principal() {
  // No session is held yet.
  [[maybe_unused]] auto state = lock_state();
  return events::PrincipalSignedOut{};
}

Result<void, std::string> SessionManager::install_events_transition(events::TransitionCallback callback) {
  auto state = lock_state();
  if (state->transition_installed) return fail(std::string(events::kTransitionInstalled));
  state->transition = std::move(callback);
  state->transition_installed = true;
  return {};
}

}  // namespace vorn::desktop::session
