#pragma once

// The failure of a loopback request that the daemon answered with a status other
// than the one the request expects. It keeps the reply body so that the SDK can
// read the daemon's error reply from it.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kHttpFailurePrefix = "native HTTP status ";

struct HttpFailure {
  std::uint16_t status = 0;
  std::string body;

  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};

// "native HTTP status " followed by the status in decimal.
[[nodiscard]] std::string http_failure_text(const HttpFailure& failure);

}  // namespace vorn::client
