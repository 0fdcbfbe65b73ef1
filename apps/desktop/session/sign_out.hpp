#pragma once

// The sign-out's session side: the owed daemon sign-out settled for one daemon
// connection, the local sign-out behind a new install fence, and the command-line
// logout's marker and sign-out. The account-service sign-out is
// `SessionManager::sign_out`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "platform/files.hpp"
#include "session/session_manager.hpp"
#include "session/session_status.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kNativeLogoutPath = "/v1/auth/native/logout";
inline constexpr std::string_view kCloudLogoutPath = "/v1/auth/logout";

// Under "session state": nothing owed to the daemon any more, settled for the
// connection of credential epoch `epoch`; then daemon-logout-owed.bin removed, the
// removal's result returned (callers ignore it).
Result<void, vorn::platform::OsError> settle_daemon_signout(SessionManager& manager, std::uint64_t epoch);

// Forgets the session behind a new install fence; while a browser session is still
// loaded it only records the local sign-out. A fence that cannot be renewed leaves
// the session and owes the sign-out (`fence_bump_failed`, `signout_owed`).
void sign_out_locally(SessionManager& manager);

// Whether cli-logout-signout.bin is in `home`: it exists, or reading it fails
// otherwise than not found.
[[nodiscard]] bool cli_logout_marker_present(const std::filesystem::path& home);

// The app's own sign-out after a command-line logout of the daemon: the marker
// stored first, then a local and an account-service sign-out under `operations`
// with no daemon sign-out made owed. The status once no session is left; otherwise
// (or when the marker cannot be stored) "auth.native.unavailable" (503) with the
// debt kept in `cli_logout_signout_owed`. Never call it with `operations` held.
[[nodiscard]] boost::asio::awaitable<Result<SessionStatus, cloud::CloudError>> record_cli_logout_signout(
    SessionManager& manager);

}  // namespace vorn::desktop::session
