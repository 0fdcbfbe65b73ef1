/*
 * Supplies the supervision clock and the one-shot signal whose waits are limited by it. The clock
 * sits in a slot behind a mutex and is handed out as a shared pointer. A wait registers a timer
 * that only a cancel ends and races it against the clock's sleep; signal() sets the flag and has
 * the registered timers cancelled.
 */
#include "daemon/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;

class SteadyClock final : public Clock {
 public:
  SupervisionTime now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

struct ClockSlot {
  std::mutex mutex;
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
};

// A function's static is built on first use, and only once even when threads race for it.
ClockSlot& clock_slot() {
  static ClockSlot slot;
  return slot;
}

// Ends when the timer is cancelled: by the signal, or by the wait giving up.
asio::awaitable<void> until_cancelled(std::shared_ptr<asio::steady_timer> timer) {
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void OneShotSignal::signal() {
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    const std::scoped_lock lock(mutex_);
    if (signalled_) return;
    // Flag and list change under one lock: a wait either sees the flag or is already in the list
    // taken here, so no wait misses the signal.
    signalled_ = true;
    waiters.swap(waiters_);
  }
  // A timer is cancelled on its own executor, never from the signalling thread.
  for (auto& waiter : waiters) {
    // The handler's own shared pointer keeps the timer alive until the cancel has run; a wait
    // already gone is skipped.
    if (auto timer = waiter.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

bool OneShotSignal::signalled() {
  const std::scoped_lock lock(mutex_);
  return signalled_;
}

asio::awaitable<bool> OneShotSignal::wait_for(Clock& clock, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The expiry is the largest time point, so this timer stands for the signal and the clock's
  // sleep alone measures the limit.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    const std::scoped_lock lock(mutex_);
    if (signalled_) co_return true;
    waiters_.push_back(timer);
  }
  co_await (until_cancelled(timer) || clock.sleep(limit));
  const std::scoped_lock lock(mutex_);
  // Gone waiters too: a wait dropped with its task leaves its entry behind.
  std::erase_if(waiters_, [&](const std::weak_ptr<asio::steady_timer>& w) {
    const auto held = w.lock();
    return !held || held == timer;
  });
  // The flag decides, not which side of the race ended first: a signal that lands just as the
  // limit passes still counts.
  co_return signalled_;
}

std::shared_ptr<Clock> supervision_clock() {
  ClockSlot& slot = clock_slot();
  const std::scoped_lock lock(slot.mutex);
  return slot.clock;
}

asio::awaitable<void> supervision_sleep(std::chrono::milliseconds duration) {
  const std::shared_ptr<Clock> clock = supervision_clock();
  co_await clock->sleep(duration);
}

#ifdef VORN_TEST_HOOKS
void set_supervision_clock_for_tests(std::shared_ptr<Clock> clock) {
  ClockSlot& slot = clock_slot();
  const std::scoped_lock lock(slot.mutex);
  slot.clock = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}
#endif

}  // namespace vorn::desktop::daemon
