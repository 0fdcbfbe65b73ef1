#pragma once

// The wall clock of the session code: rotation ages and token expiries are Unix
// seconds of the system clock, which a test build can fix.

#include <cstdint>
#include <optional>

namespace vorn::desktop::session {

// Whole seconds since 1970 of the system clock; 0 for a clock set before then.
[[nodiscard]] std::uint64_t now_unix_seconds();
// Milliseconds since 1970 of the same clock (the fixed seconds times 1000 while a
// test fixes them); 0 for a clock set before then.
[[nodiscard]] std::int64_t now_unix_ms();

#ifdef VORN_TEST_HOOKS
// Fixes what now_unix_seconds answers; nullopt gives the system clock back.
void set_now_unix_seconds_for_tests(std::optional<std::uint64_t> unix_seconds);
#endif

}  // namespace vorn::desktop::session
