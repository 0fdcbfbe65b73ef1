#pragma once

// The take-over of the daemon's device keys: when the running daemon holds a session
// under a signing key other than the desktop's, the desktop adopts the daemon's key
// pairs as its own keys.bin. The pairs it replaces are kept as
// keys.prev-<kx fingerprint>.bin beside it, written before keys.bin is touched.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "device/device_keys.hpp"
#include "device/secret_store.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kDaemonHasNoKeys = "the daemon has no keys.json";
inline constexpr std::string_view kDaemonKeysNotReported =
    "the daemon's keys.json is not the key the running daemon reported";

struct DaemonKeysError {
  enum class Kind : std::uint8_t {
    not_adoptable = 0,  // keys.json refused by the privacy check, absent, or holding another key
    unreadable = 1,     // keys.json cannot be read or fails the reader's checks
    write_failed = 2,   // the backup or keys.bin could not be written
  };
  Kind kind;
  std::string message;

  friend bool operator==(const DaemonKeysError&, const DaemonKeysError&) = default;
};

// The daemon's key pairs from keys.json in the manager's daemon device folder, now
// stored as keys.bin in the manager's secret store, when their signing public key
// (padded standard base64) is `reported_sign_pub`; `current` is kept first as the
// backup. A failed backup leaves keys.bin as it was.
[[nodiscard]] Result<device::DeviceKeys, DaemonKeysError> adopt_daemon_device_keys(
    SessionManager& manager, std::string_view reported_sign_pub, const device::DeviceKeys& current);

// keys.bin replaced by `replacement`, `current` kept first as keys.prev-<its kx
// fingerprint>.bin; a failed backup leaves keys.bin as it was.
[[nodiscard]] Result<void, std::string> replace_device_keys(const device::SecretStore& store,
                                                            const device::DeviceKeys& current,
                                                            const device::DeviceKeys& replacement);

}  // namespace vorn::desktop::session
