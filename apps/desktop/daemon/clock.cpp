#include "daemon/clock.hpp"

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

ClockSlot& clock_slot() {
  static ClockSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<Clock> supervision_clock() {
  ClockSlot& slot = clock_slot();
  const std::scoped_lock lock(slot.mutex);
  return slot.clock;
}

#ifdef VORN_TEST_HOOKS
void set_supervision_clock_for_tests(std::shared_ptr<Clock> clock) {
  ClockSlot& slot = clock_slot();
  const std::scoped_lock lock(slot.mutex);
  slot.clock = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}
#endif

}  // namespace vorn::desktop::daemon
