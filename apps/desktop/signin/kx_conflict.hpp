#pragma once

// A sign-in attempt that the account service refused with a key-exchange conflict:
// the key this device presents is registered under another device id, belongs to
// another operating-system user of this computer, or is the daemon's. What to change
// so that a new attempt can succeed is decided here and made; the ids tried stay in
// the manager's walk state across the attempts of one walk.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

// How a conflict was settled; unsettled ends the attempt.
enum class KxSettlement : std::uint8_t { unsettled, other_os_user, walk, daemon_key };

// Settles the conflict whose registered key has the fingerprint `fingerprint` (none
// when the service named none): a per-user device id for this user, the next
// untried candidate id when the service holds this device's own key, or the daemon's
// key pair when the service holds that. The walk state is held only to move the
// remembered ids out and back; nothing else runs under a lock of the manager.
[[nodiscard]] KxSettlement resolve_kx_conflict_for_signin(session::SessionManager& manager,
                                                         std::optional<std::string_view> fingerprint);

}  // namespace vorn::desktop::signin
