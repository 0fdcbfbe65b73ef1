#pragma once

// The device identity of the running program and the checks every device-signed
// step runs before it uses it. The identity is loaded once per cell of the session
// manager's chain, a failed load retried no sooner than its back-off allows; each
// check then confirms that identity.bin and keys.bin on disk still hold that very
// identity and that the manager allows the work, and hands the step a
// `DeviceContext`. The checks never change a file.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_client.hpp"
#include "common/result.hpp"
#include "device_identity/device_identity.hpp"
#include "device/secret_store.hpp"
#include "device_identity/session_manager.hpp"

namespace vorn::desktop::device {

inline constexpr std::string_view kKeyWriteFailed =
    "the device identity is unusable until the app restarts (a device key write failed)";

// In this order: no identity in the current cell; the manager forbids device-signed
// work now; the events principal cannot be determined (sign-in check only);
// identity.bin, keys.bin or the principal disagree with the loaded identity.
enum class IdentityCheckError : std::uint8_t { Unavailable, Busy, Unauthorized, DeviceKeyConflict };

// "Unavailable", "Busy", "Unauthorized", "DeviceKeyConflict": the words of log lines.
[[nodiscard]] std::string_view identity_check_error_name(IdentityCheckError error);

// What a device-signed step works with. The identity and its keys are the current
// cell's, valid as long as the manager.
struct DeviceContext {
  SecretStore secret_store;
  // The events principal's user id (sign-in check only, when there is a principal).
  std::optional<std::string> expected_account_id;
  std::shared_ptr<cloud::CloudClient> cloud_client;
  const DeviceIdentity& identity;
  const DeviceKeys& keys;
  std::string app_version;
};

// The current cell's identity, loading it under the cell's "ready attempt" when the
// cell is empty and the back-off allows; otherwise the stored failure, or the last
// load's error within the back-off. After a failed key write, always fails.
[[nodiscard]] Result<std::reference_wrapper<const DeviceIdentity>, IdentityLoadError> ensure_device_identity(
    SessionManager& manager);

// The current cell's identity when identity.bin and keys.bin on disk still hold it:
// Unavailable without one, DeviceKeyConflict when the files differ or cannot be
// read. Loads nothing and takes no lock; the keys read are wiped.
[[nodiscard]] Result<const DeviceIdentity*, IdentityCheckError> check_identity_files(SessionManager& manager);

// Reads the files without a lock, takes "session state" only for the flag test and
// asks for the events principal after releasing it.
[[nodiscard]] Result<DeviceContext, IdentityCheckError> check_identity_for_signin(SessionManager& manager);
// The same files; then Unavailable when the manager is blocked, owes recovery or a
// sign-out, or a local sign-out is pending. Never Busy or Unauthorized.
[[nodiscard]] Result<DeviceContext, IdentityCheckError> check_identity_for_session(SessionManager& manager);

}  // namespace vorn::desktop::device
