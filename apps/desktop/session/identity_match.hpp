#pragma once

// Whether the daemon's session is the desktop's own identity: its device, signing
// key and workspace against the ones the desktop holds. Pure.

#include <cstdint>
#include <optional>
#include <string_view>

#include "native_transport/session_manager.hpp"

namespace vorn::desktop::session {

enum class IdentityMatch : std::uint8_t { aligned, unknown, signed_out, differs };

// signed_out when the daemon says so, whatever the ids; unknown when a value is
// missing on either side or either workspace id is empty; aligned when the device
// id, the signing key (44 characters of padded base64, as the daemon's sign_pub)
// and the workspace id all equal the daemon's byte for byte; differs otherwise.
[[nodiscard]] IdentityMatch session_matches_identity(const native_transport::DaemonSessionStatus& status,
                                                     std::optional<std::string_view> device_id,
                                                     std::optional<std::string_view> signing_key,
                                                     std::optional<std::string_view> workspace_id);

}  // namespace vorn::desktop::session
