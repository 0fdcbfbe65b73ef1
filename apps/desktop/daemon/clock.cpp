#include "daemon/clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace vorn::desktop::daemon {
namespace asio = boost::asio;

#ifdef VORN_TEST_HOOKS
namespace {
std::atomic<bool> test_clock{false};
std::atomic<SteadyClock::rep> test_now{0};
}  // namespace

void use_test_clock(bool on) {
  test_now = SteadyClock::now().time_since_epoch().count();
  test_clock = on;
}
#endif

SteadyClock::time_point clock_now() {
#ifdef VORN_TEST_HOOKS
  if (test_clock) return SteadyClock::time_point(SteadyClock::duration(test_now.load()));
#endif
  return SteadyClock::now();
}

asio::awaitable<void> clock_sleep(SteadyClock::duration duration) {
  const auto executor = co_await asio::this_coro::executor;
#ifdef VORN_TEST_HOOKS
  if (test_clock) {
    test_now += duration.count();
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
#endif
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vorn::desktop::daemon
