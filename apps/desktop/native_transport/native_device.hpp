#pragma once

// The daemon's device as the native exchange reads it from a HelloAck: the object
// form (its six or seven keys) or the array form (the values in declaration order),
// each field checked; and the error code of a daemon's refusal of a hand-over.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "native_transport/error_code.hpp"

namespace vorn::desktop::native_transport {

enum class NativePlatform { Windows, Linux };

struct NativeTargetDevice {
  std::string device_id;  // 26 of "A" to "Z" and "2" to "7"
  std::string sign_pub;   // padded base64 of 32 bytes
  std::string kx_pub;     // padded base64 of 32 bytes
  std::string hw_hash;    // 64 lower-case hexadecimal digits
  NativePlatform platform = NativePlatform::Linux;
  std::string app_version;
  bool kx_guard = false;  // false when absent
};

// The device of `value`; nothing for a null, another type, a missing field or a
// rejected value (every rejected text is wiped).
[[nodiscard]] std::optional<NativeTargetDevice> read_native_device(const json::JsonValue& value);

// The daemon's code in an error reply: one JSON object, nothing after it but white
// space, whose "error" is 1 to 64 of "a" to "z", "0" to "9", "_" and "."; nothing
// otherwise.
[[nodiscard]] std::optional<std::string> daemon_error_code(std::string_view body);

}  // namespace vorn::desktop::native_transport
