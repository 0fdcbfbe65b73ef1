#pragma once

// The native-auth error codes: what every native exchange with the daemon fails
// with towards the session manager. Each code has its wire text (what the daemon and
// the account service send), a name for logs, and the HTTP status it is bound to.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::desktop::native_transport {

enum class NativeErrorCode : std::uint8_t {
  InvalidRequest,
  InvalidProof,
  Unauthorized,
  NotFound,
  Denied,
  Cancelled,
  Expired,
  Used,
  Committed,
  Busy,
  AccountChanged,
  IdempotencyConflict,
  SlowDown,
  RateLimited,
  Unavailable,
  Unsupported,
  DeviceKeyConflict,
  DeviceKxConflict,
  DeviceLimit,
  WorkspaceSuspended,
  WorkspaceLapsed,
};

inline constexpr std::size_t kNativeErrorCodeCount = 21;

[[nodiscard]] std::string_view wire_text(NativeErrorCode code);
[[nodiscard]] std::string_view log_name(NativeErrorCode code);
[[nodiscard]] std::uint16_t http_status(NativeErrorCode code);
// The code whose wire text is exactly `text`; nothing for any other text.
[[nodiscard]] std::optional<NativeErrorCode> from_name(std::string_view text);

}  // namespace vorn::desktop::native_transport
