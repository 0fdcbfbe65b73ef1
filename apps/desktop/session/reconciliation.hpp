#pragma once

// The reset of the hand-over state that a change of the session's workspace asks
// for, for callers that already hold "session state"; the daemon's reconciliation
// of a re-bound workspace and its commit into the session.

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

// Raises `change_counter`, then resets the hand-over state keeping its session value
// ("none" when it was empty; empty when no session is loaded) and clears the
// adoption mark.
void reset_handover_locked(SessionManager::State& state);

// Has the manager's workspace reconciler reconcile the session's workspace with the
// daemon, then commits it: the re-bind and switch marks cleared, the status online
// and checked, session.bin stored. `access_token` is the token the caller hands out
// afterwards; the reconciler is given only the workspace id. Errors, all
// "workspace.reconciliation_required" unless said: no re-bind pending or no
// workspace, no reconciler, the session changed during the daemon's work (nothing
// committed); the reconciler's own error, with the reconciliation recorded as
// required; "workspace.session_persist_failed" with the write's text, the marks and
// `online` rolled back. The caller holds `operations`.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> reconcile_workspace_after_refresh(
    SessionManager& manager, const SecretText& access_token);

}  // namespace vorn::desktop::session
