#pragma once

// When the account service answers a device-signed request with a key-exchange
// conflict, the device id this installation uses changes; its key pairs never do.
// Either this user takes its own per-user id (another user of this computer holds
// the key under the machine-wide id), or the sign-in task walks earlier candidate
// ids one at a time and puts the first one back when the walk fails. A changed
// identity is written to identity.bin and published as a new current identity cell.
// Beside them, the device registration record every registration, session and
// sign-up request carries.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "cloud/device_registration.hpp"
#include "common/result.hpp"
#include "device/identity.hpp"
#include "device/identity_cell.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

// The registration of a new per-user identity for this user, when identity.bin
// holds the machine-wide pin of `in_use`; nothing when that does not apply or a
// step fails.
[[nodiscard]] std::optional<cloud::DeviceRegistration> resolve_key_conflict(SessionManager& manager,
                                                                             const device::DeviceIdentity& in_use);

// The registration of the identity in use under `candidate`, pinned in identity.bin
// (with this user's scope when `candidate` is this user's per-user id); nothing
// when a step fails.
[[nodiscard]] std::optional<cloud::DeviceRegistration> resolve_key_conflict_walk(
    SessionManager& manager, const device::DeviceIdentity& in_use, std::string_view candidate);

// Ends a walk, always emptying its state: unless `keep` or the walk's own keep flag
// is set, the id in use before the walk is put back.
void restore_device_id(SessionManager& manager, bool keep);

// Whether a copy of the keys of `fingerprint` (64 lower-case hexadecimal digits)
// was kept when they were replaced: keys.prev-{fp}.bin in the store folder or
// keys.prev-{fp}.json in the daemon's folder, links followed.
[[nodiscard]] bool kept_keys_exist(const std::filesystem::path& store_folder,
                                   const std::filesystem::path& daemon_folder, std::string_view fingerprint);

// Appends `identity` as the chain's new current cell, without a lock; a current
// cell without an identity hands it back.
[[nodiscard]] Result<void, device::DeviceIdentity> cache_device_identity(device::IdentityChain& chain,
                                                                        device::DeviceIdentity identity);

// Removes never-registered.bin (absent counts as removed), flushes the folder after
// a removal and proves the marker gone.
[[nodiscard]] Result<void, std::string> clear_never_registered(SessionManager& manager);

// The registration of the loaded identity once the never-registered marker is
// gone; a failed load gives the device code of its saved-id failure kind
// (device.fingerprint_unavailable without one), a marker that stays "internal".
// Status 0, no details.
[[nodiscard]] Result<cloud::DeviceRegistration, cloud::CloudError> build_device_registration(
    SessionManager& manager);

}  // namespace vorn::desktop::session
