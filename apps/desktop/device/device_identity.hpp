#pragma once

// The device identity of this installation: the device id, the hardware hash it
// belongs to and the device's key pairs. The load settles it from three sources that
// can disagree after crashes, reinstalls and changes of user: the app's pin and keys
// (identity.bin, keys.bin), the daemon's (identity.json, keys.json) and what the
// hardware says now; it writes what is missing and nothing on a second start.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "device/device_keys.hpp"
#include "device/device_pin.hpp"

namespace vorn::desktop::session {
class SessionManager;
}  // namespace vorn::desktop::session

namespace vorn::desktop::device {

struct DeviceIdentity {
  std::string text;       // the canonical hardware text; empty when a stored pin was taken without one
  std::string hw_hash;    // the hardware hash the id belongs to
  std::string device_id;  // 26 characters of base32
  DeviceKeys keys;
};

struct IdentityLoadError {
  std::string message;
  // Set when the saved device id cannot be used.
  std::optional<PinFailure> pin_failure;
};

// Runs with no lock of the manager held but for a short read of "session state";
// it may wait for "hardware reading".
[[nodiscard]] Result<DeviceIdentity, IdentityLoadError> load_device_identity(session::SessionManager& manager);

}  // namespace vorn::desktop::device
