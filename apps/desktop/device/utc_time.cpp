/*
 * Turns clock times into whole Unix seconds, and those into fixed-width UTC text by splitting them
 * into a day count and the seconds within that day.
 */
#include "device/utc_time.hpp"

#include <cstdio>

namespace vorn::desktop::device {
namespace {

// 10000-01-01T00:00:00Z.
constexpr std::uint64_t kYear10000 = 253'402'300'800;
constexpr std::uint64_t kDay = 86'400;

}  // namespace

std::string utc_seconds_text(std::uint64_t seconds) {
  if (seconds >= kYear10000) return std::to_string(seconds);
  // For 90061 seconds this is day 1 with 3661 left over, which prints as 1970-01-02T01:01:01Z.
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(seconds / kDay))};
  const std::uint64_t in_day = seconds % kDay;
  // The text takes 20 characters and a terminator, as the check above keeps the year to four
  // digits.
  char text[24];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day / 60 % 60),
                static_cast<unsigned>(in_day % 60));
  return text;
}

std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  // Without the check a negative count would wrap to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t system_unix_seconds() { return unix_seconds_of(std::chrono::system_clock::now()); }

}  // namespace vorn::desktop::device
