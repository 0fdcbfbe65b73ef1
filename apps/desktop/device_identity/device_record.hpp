#pragma once

// The description of this device that the browser sign-in sends the account service
// and the hand-over sends the daemon. Each field is held to the rule the receiving
// side applies, so a malformed identity stops here, before any request is made.

#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "device_identity/identity_check.hpp"
#include "native_transport/error_code.hpp"

namespace vorn::desktop::device {

// The context's device id, both public keys in padded standard base64, hw_hash, the
// build's platform, the app version and kx_guard set. The first field that breaks
// its rule gives device.key_conflict, and every text made so far is wiped; nothing
// is logged, the caller names the outcome.
[[nodiscard]] Result<cloud::NativeTargetDevice, native_transport::NativeErrorCode> build_device_identity(
    const DeviceContext& context);

}  // namespace vorn::desktop::device
