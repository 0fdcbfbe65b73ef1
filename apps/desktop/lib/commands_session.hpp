#pragma once

// The session commands: session_state answers the status snapshot; session_refresh
// runs one round of the session task under `cycle_lock`, publishes the status and
// answers the snapshot taken before the lock goes; session_handover runs one round
// under the lock and answers the snapshot taken after it, publishing nothing.
// cloud_logout is the user's sign-out: a browser sign-in cancelled, every side of
// the sign-out made owed, the daemon and then the account service tried; the
// signed-out snapshot, or the recovery error while something stays owed.

#include <memory>
#include <string>

#include "common/result.hpp"
#include "lib/commands_answer.hpp"
#include "lib/commands_shell.hpp"
#include "lib/dispatch.hpp"
#include "session/session_status.hpp"

namespace vorn::desktop {

// The snapshot's text as the reply, never parsed again; a serialiser failure is its
// text.
[[nodiscard]] Result<JsonText, std::string> status_snapshot_json(session::SessionStatus status);

// Registers session_state, session_refresh, session_handover and cloud_logout,
// answered from the session manager (and the sign-in state) among the services'
// application objects.
void register_session_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
