/*
 * Combines a permit flag with a parked wait: the flag carries the wake, and ending the wait only
 * makes the waiter look at the flag again.
 */
#include "framework/one_permit_wake.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vorn::fw {

namespace asio = boost::asio;

void OnePermitWake::wake() {
  const std::scoped_lock lock(mutex_);
  // Set before the wait ends, so the resumed task finds it; with nobody parked it stays for the
  // next wait_for.
  permit_ = true;
  waits_.end_first();
}

bool OnePermitWake::take_permit() {
  const std::scoped_lock lock(mutex_);
  return std::exchange(permit_, false);
}

asio::awaitable<void> OnePermitWake::permit_waiting() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, ParkedWaits::Signature>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        // Tested and parked under the lock that wake holds, so a wake cannot fall between the two.
        if (permit_) {
          lock.unlock();
          ParkedWaits::end_now(std::move(handler));
          return;
        }
        waits_.park(std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<OnePermitWake::Outcome> OnePermitWake::wait_for(std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (take_permit()) co_return Outcome::woken;
  // Made outside the co_await expression, whose temporaries this compiler may
  // destroy twice.
  auto race = permit_waiting() || sleep_(delay);
  co_await std::move(race);
  // Which side won the race is ignored; the permit alone decides, and taking it leaves none for
  // the next call.
  co_return take_permit() ? Outcome::woken : Outcome::timed_out;
}

}  // namespace vorn::fw
