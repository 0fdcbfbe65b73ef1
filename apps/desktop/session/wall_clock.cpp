/*
 * Gives the session code its time in seconds or milliseconds, read from the system clock or, in a
 * test build, from one atomic that overrides both.
 */
#include "session/wall_clock.hpp"

#include <time.h>

#include <atomic>

#include "device/utc_time.hpp"

namespace vorn::desktop::session {
namespace {

#ifdef VORN_TEST_HOOKS
// The fixed time plus one; 0 while the system clock answers.
std::atomic<std::uint64_t> fixed_plus_one{0};
#endif

}  // namespace

std::uint64_t now_unix_seconds() {
#ifdef VORN_TEST_HOOKS
  if (const std::uint64_t fixed = fixed_plus_one.load(); fixed != 0) return fixed - 1;
#endif
  return device::system_unix_seconds();
}

std::int64_t now_unix_ms() {
#ifdef VORN_TEST_HOOKS
  if (const std::uint64_t fixed = fixed_plus_one.load(); fixed != 0) return static_cast<std::int64_t>(fixed - 1) * 1000;
#endif
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  // Nanoseconds are cut, not rounded: 12 s and 345,999,999 ns give 12000 + 345 = 12345.
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

#ifdef VORN_TEST_HOOKS
void set_now_unix_seconds_for_tests(std::optional<std::uint64_t> unix_seconds) {
  // Fixing time 0 stores 1, which reads back as 0.
  fixed_plus_one.store(unix_seconds ? *unix_seconds + 1 : 0);
}
#endif

}  // namespace vorn::desktop::session
