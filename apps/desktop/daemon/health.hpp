#pragma once

// The daemon's answer to GET /v1/health.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::desktop::daemon {

struct Health {
  bool ok = false;
  std::uint32_t pid = 0;
  std::string version;

  friend bool operator==(const Health&, const Health&) = default;
};

// One JSON object holding "ok" (a flag), "pid" (an unsigned 32-bit number) and
// "version" (a text), other members ignored; a repeated member, another type or
// anything but white space after the object gives nothing.
[[nodiscard]] std::optional<Health> parse_health(std::string_view body);

}  // namespace vorn::desktop::daemon
