#pragma once

// The one text form of the identity records' times (created_at, pinned_at) and the
// session's sign-in time: whole-second UTC "YYYY-MM-DDTHH:MM:SSZ".

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::desktop::device {

// `seconds` since 1970 in that form; from the year 10000 on, which the form cannot
// hold, the decimal number of seconds.
[[nodiscard]] std::string utc_seconds_text(std::uint64_t seconds);

// Whole seconds of `time` since 1970, rounded down; 0 for an earlier time.
[[nodiscard]] std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point time);

// The system clock's whole seconds since 1970 (0 for a clock set before then).
[[nodiscard]] std::uint64_t system_unix_seconds();

}  // namespace vorn::desktop::device
