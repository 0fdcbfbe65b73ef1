#pragma once

// The time of daemon supervision: every pause and deadline of the watcher, the
// child monitor and the session re-sync goes through this clock, so a test build
// can run them in test time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vorn::desktop::daemon {

using SupervisionTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual SupervisionTime now() = 0;
  // Completes once `duration` has passed; cancelling the awaiting task ends it early.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The process's supervision clock: the steady clock, unless a test replaced it.
[[nodiscard]] std::shared_ptr<Clock> supervision_clock();

#ifdef VORN_TEST_HOOKS
// Replaces the supervision clock (null: the steady clock again); tasks that took
// the old one keep it.
void set_supervision_clock_for_tests(std::shared_ptr<Clock> clock);
#endif

}  // namespace vorn::desktop::daemon
