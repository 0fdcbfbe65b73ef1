#pragma once

// The device identity of this installation, as the identity load settles it and
// the identity cells hold it, and the load's error.

#include <optional>
#include <string>

#include "device/device_keys.hpp"
#include "device/device_pin.hpp"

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

}  // namespace vorn::desktop::device
