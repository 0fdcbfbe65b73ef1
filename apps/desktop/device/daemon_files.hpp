#pragma once

// The daemon's own copy of the device identity: identity.json (a device pin) and
// keys.json (a device key record) in its device folder. They are read only after
// the protection layer has confirmed the file is one of the daemon's private files,
// and only up to a fixed size. Nothing here repairs or rewrites them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/device_keys.hpp"
#include "device/device_pin.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::device {

inline constexpr std::string_view kDeviceLogTarget = "vorn_desktop_lib::device";

inline constexpr std::string_view kDaemonPinFileName = "identity.json";
inline constexpr std::string_view kDaemonKeysFileName = "keys.json";
inline constexpr std::size_t kDaemonPinLimit = 16384;
inline constexpr std::size_t kDaemonKeysLimit = 65536;

// identity.json of the daemon's device folder, after check_daemon_secret_path
// (device/daemon_secret_check.hpp). A refusal is logged once more at the
// device target.
[[nodiscard]] PinRead read_daemon_device_pin(const std::filesystem::path& folder);

// keys.json of the daemon's device folder with its exact text (kept to copy it
// unchanged). Callers check the path first.
struct DaemonKeysRead {
  enum class Kind : std::uint8_t { absent, unreadable, damaged, keys };
  Kind kind = Kind::absent;
  std::string message;  // unreadable, damaged
  SecretText text;      // keys
  std::optional<DeviceKeys> keys;
};
[[nodiscard]] DaemonKeysRead read_daemon_device_keys(const std::filesystem::path& folder);

// The daemon's keys.json holds exactly the key pairs of the app's keys.bin in
// `store_folder`: both signing public keys and both key-exchange public keys equal.
// False when either cannot be read or keys.json is not private.
[[nodiscard]] bool daemon_keys_for_conflict(const std::filesystem::path& store_folder,
                                            const std::filesystem::path& daemon_folder,
                                            const platform::UserDataProtector& protector);
[[nodiscard]] bool daemon_keys_for_conflict(const std::filesystem::path& store_folder,
                                            const std::filesystem::path& daemon_folder);

}  // namespace vorn::desktop::device
