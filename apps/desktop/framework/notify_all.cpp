/*
 * Counts notifications and parks the coroutines whose ticket equals the current count.
 */
#include "framework/notify_all.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vorn::fw {

namespace asio = boost::asio;

NotifyAll::Ticket NotifyAll::ticket() {
  const std::scoped_lock lock(mutex_);
  return notifications_;
}

void NotifyAll::notify_all() {
  const std::scoped_lock lock(mutex_);
  ++notifications_;
  // Only posts the resumptions, so no waiter runs under this lock.
  waits_.end_all();
}

asio::awaitable<void> NotifyAll::wait(Ticket ticket) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, ParkedWaits::Signature>(
      [this, ticket](auto handler) {
        std::unique_lock lock(mutex_);
        // Ticket 3 with the count at 4 ends at once. Checking and parking under one lock leaves no
        // gap for a notification.
        if (notifications_ > ticket) {
          lock.unlock();
          ParkedWaits::end_now(std::move(handler));
          return;
        }
        waits_.park(std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace vorn::fw
