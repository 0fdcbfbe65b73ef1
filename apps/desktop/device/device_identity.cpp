/*
 * Answers each load with the same failure, leaving pin_failure unset and the manager untouched.
 */
#include "device/device_identity.hpp"

#include "session/session_manager.hpp"

namespace vorn::desktop::device {

Result<DeviceIdentity, IdentityLoadError> load_device_identity(session::SessionManager& /*manager*/) {
  return fail(IdentityLoadError{"device identity load unavailable", std::nullopt});
}

}  // namespace vorn::desktop::device
