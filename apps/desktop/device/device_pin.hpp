#pragma once

// The device pin: which device id this installation uses, and the hardware and the
// operating-system user it was chosen for. The app keeps it in identity.bin (a
// secret-store file), the daemon in its identity.json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "device/secret_store.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::device {

inline constexpr std::string_view kDevicePinFileName = "identity.bin";

struct DevicePin {
  std::uint8_t v = 0;                // 1: machine-wide, no scope; 2: for one user, with scope
  std::string device_id;             // 26 characters of A-Z and 2-7
  std::string hw_hash;               // 64 lower-case hexadecimal digits
  std::string machine_id;            // may be empty
  std::string pinned_at;             // UTC, whole seconds
  std::optional<std::string> scope;  // "uid:" and a number, or "sid:" and a Windows SID

  friend bool operator==(const DevicePin&, const DevicePin&) = default;
};

// The outcome of reading a saved pin. `pin` is set for kind pin; the failures carry
// their text. Refused is the daemon's pin file failing its privacy check.
struct PinRead {
  enum class Kind : std::uint8_t { absent, pin, refused, unreadable, damaged };
  Kind kind = Kind::absent;
  std::optional<DevicePin> pin;
  std::string message;
};

// The kind of an unusable saved device id that the identity load reports.
enum class PinFailure : std::uint8_t { refused, unreadable, damaged };

// "uid:" and 1 to 10 ASCII digits, or "sid:S-1-", an authority and at least one
// sub-authority, each one or more ASCII digits.
[[nodiscard]] bool valid_os_user_scope(std::string_view text);

// A valid pin of `json`; unreadable JSON and invalid pins alike give none. Keys may
// come in any order, unknown keys are skipped, none may repeat; scope may be missing
// or null.
[[nodiscard]] std::optional<DevicePin> read_device_pin(std::string_view json);

// The pin's text: v, device_id, hw_hash, machine_id, pinned_at, then scope when
// present. A text that is not UTF-8 has no JSON form and fails.
[[nodiscard]] Result<std::string, std::string> write_device_pin(const DevicePin& pin);

// The app's identity.bin in `folder`. A damaged file is left as it is.
[[nodiscard]] PinRead read_app_device_pin(const std::filesystem::path& folder,
                                          const platform::UserDataProtector& protector);
[[nodiscard]] PinRead read_app_device_pin(const std::filesystem::path& folder);

// Writes identity.bin through the store.
[[nodiscard]] Result<void, std::string> write_app_device_pin(const SecretStore& store, const DevicePin& pin,
                                                             const platform::UserDataProtector& protector);
[[nodiscard]] Result<void, std::string> write_app_device_pin(const SecretStore& store, const DevicePin& pin);

// Refused when either read was refused, else unreadable when either was unreadable,
// else damaged (also when neither read failed this time).
[[nodiscard]] PinFailure classify_pin_failure(const PinRead& app, const PinRead& daemon);

}  // namespace vorn::desktop::device
