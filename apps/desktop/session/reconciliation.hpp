#pragma once

// The reset of the hand-over state that a change of the session's workspace asks
// for, for callers that already hold "session state".

#include "session/session_manager.hpp"

namespace vorn::desktop::session {

// Raises `change_counter`, then resets the hand-over state keeping its session value
// ("none" when it was empty; empty when no session is loaded) and clears the
// adoption mark.
void reset_handover_locked(SessionManager::State& state);

}  // namespace vorn::desktop::session
