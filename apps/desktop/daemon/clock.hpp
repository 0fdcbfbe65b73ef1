#pragma once

// The clock of the supervision loops: the steady clock and timer waits on the
// asynchronous runtime. Test builds can switch it to test time, which stands still
// but for the loops' own waits: each moves it forward by its length at once, after
// letting other tasks run, so waits of minutes pass in no real time.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace vorn::desktop::daemon {

using SteadyClock = std::chrono::steady_clock;

[[nodiscard]] SteadyClock::time_point clock_now();
// A timer wait on the calling task's executor; other tasks run meanwhile.
[[nodiscard]] boost::asio::awaitable<void> clock_sleep(SteadyClock::duration duration);

#ifdef VORN_TEST_HOOKS
// Test time on or off; switching it on starts it at the current instant.
void use_test_clock(bool on);
#endif

}  // namespace vorn::desktop::daemon
