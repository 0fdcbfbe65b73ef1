#pragma once

// The load of the device identity of this installation: the device id, the hardware
// hash it belongs to and the device's key pairs. It settles them from three sources
// that can disagree after crashes, reinstalls and changes of user: the app's pin and
// keys (identity.bin, keys.bin), the daemon's (identity.json, keys.json) and what the
// hardware says now; it writes what is missing and nothing on a second start.

#include <string_view>

#include "common/result.hpp"
#include "device/identity.hpp"
#include "device_identity/session_manager.hpp"

namespace vorn::desktop::device {

// Marks an installation that made its identity from nothing; its content is "1".
inline constexpr std::string_view kNeverRegisteredFileName = "never-registered.bin";

// Runs with no lock of the manager held but for a short read of "session state";
// it may wait for "hardware reading".
[[nodiscard]] Result<DeviceIdentity, IdentityLoadError> load_device_identity(SessionManager& manager);

}  // namespace vorn::desktop::device
