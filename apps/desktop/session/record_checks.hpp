#pragma once

// The consistency of a stored session record: against itself, against its grant's
// access token, and of the refresh or sign-out it keeps in progress. A record that
// fails is never used as it stands. Pure: nothing is read or written.

#include <string_view>

#include "cloud/native_refresh.hpp"
#include "cloud/session_file.hpp"

namespace vorn::desktop::session {

// The grant is this device's shell grant of the fence's install, and its access
// token says so: audience, install, grant, account, device and workspace, with an
// "exp" equal to access_expires_at (or neither being a time).
[[nodiscard]] bool access_token_matches_grant(const cloud::NativeGrant& grant, const cloud::NativeTargetDevice& target,
                                              std::string_view fence_install_id, std::string_view shell_grant_id);

// Whether a loaded record may be used: its version agrees with its native part, and
// a native part agrees with the record's own copies and with its grant.
[[nodiscard]] bool session_file_consistent(const cloud::SessionFile& file);

// A kept refresh or sign-out belongs to the native session's grant, and its body is
// the exact text of its request. A revocation is kept only while the principal is
// pending.
[[nodiscard]] bool rotation_consistent(const cloud::NativeShellSession& native, const cloud::NativeRotation& rotation);
[[nodiscard]] bool revocation_consistent(const cloud::NativeShellSession& native,
                                         const cloud::NativeRevocation& revocation, bool principal_pending);

// The stored body equals the request's JSON text byte for byte; the text made for
// the comparison is wiped.
[[nodiscard]] bool rotation_body_matches(const cloud::NativeRotation& rotation);
[[nodiscard]] bool revocation_body_matches(const cloud::NativeRevocation& revocation);

}  // namespace vorn::desktop::session
