#pragma once

// The time of daemon supervision: every pause and deadline of the watcher, the
// child monitor and the session re-sync goes through this clock, so a test build
// can run them in test time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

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

// Sleeps `duration` on the supervision clock in place when the sleep begins: the
// timer of a wait that outlives one clock (fw::OnePermitWake's).
boost::asio::awaitable<void> supervision_sleep(std::chrono::milliseconds duration);

// The result of `task`, unless `limit` of supervision time passes first (nothing
// then; the task is cancelled). Run it on a strand: the two cancel each other.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Made outside the co_await expression, whose temporaries this compiler may
  // destroy twice.
  const std::shared_ptr<Clock> clock = supervision_clock();
  auto race = std::move(task) || clock->sleep(limit);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// A one-shot signal that tasks wait for with a time limit: raised once, from any
// thread, it ends every wait at once, those to come included.
class OneShotSignal {
 public:
  // Later calls do nothing.
  void signal();
  [[nodiscard]] bool signalled();
  // Waits at most `limit` of the clock's time for the signal; whether it came.
  boost::asio::awaitable<bool> wait_for(Clock& clock, std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  bool signalled_ = false;
  // Each wait's timer, held by the wait alone: a signal that outlives the runtime
  // (a wait dropped with its task) must not end a timer of a runtime gone.
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

#ifdef VORN_TEST_HOOKS
// Replaces the supervision clock (null: the steady clock again); tasks that took
// the old one keep it.
void set_supervision_clock_for_tests(std::shared_ptr<Clock> clock);
#endif

}  // namespace vorn::desktop::daemon
