#pragma once

// The account-service half of a workspace switch. Before the request leaves, the
// session is marked mid-switch and that mark stored in session.bin; a failed or
// doubtful answer is settled by a forced refresh, whose token decides the session's
// workspace. The marks are cleared only by the reconciliation fresh_access_token
// runs. The caller of the phase holds `cycle_lock`; the phase takes `operations`.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "cloud/account_records.hpp"
#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kSwitchPersistFailed = "workspace.switch_persist_failed";
inline constexpr std::string_view kSwitchMismatch =
    "the cloud workspace response did not match the requested workspace";
inline constexpr std::string_view kSwitchSessionChanged = "the cloud session changed during the switch";

// Marks the loaded session mid-switch and stores it: whether it was mid-switch
// already. A pending sign-out or no session changes nothing; a failed store settles
// session.bin and is "workspace.switch_persist_failed".
[[nodiscard]] Result<bool, cloud::CloudError> persist_failclosed_transition(SessionManager& manager);

// The token the switch request is sent with: the stored one while it is fresh and
// no earlier switch is pending, else a refreshed one.
[[nodiscard]] boost::asio::awaitable<Result<SecretText, cloud::CloudError>> switch_access_token(
    SessionManager& manager, bool was_pending);

// Stores the session the reply switched to, still marked mid-switch; the error text
// when the reply does not fit or the store fails.
[[nodiscard]] Result<void, std::string> check_switch_reply(SessionManager& manager, cloud::SwitchWorkspaceReply& reply,
                                                           const std::string& workspace_id);

// Settles a doubtful outcome `error` by a forced refresh: `previous` when the
// refreshed session names `workspace_id`, `error` when it names another one.
[[nodiscard]] boost::asio::awaitable<Result<PreviousWorkspace, cloud::CloudError>> reconcile_ambiguous_switch(
    PreviousWorkspace previous, cloud::CloudError error, SessionManager& manager, std::string workspace_id);

}  // namespace vorn::desktop::session
