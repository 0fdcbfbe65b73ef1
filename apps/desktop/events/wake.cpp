/*
 * Lets coroutines sleep until a counter passes the value they read as their ticket. enter either
 * finishes a waiter at once or parks it in the list; notify_all and cancel take waiters out under
 * the mutex and finish them after releasing it. Whoever removes a waiter finishes it, so a
 * notification racing a cancellation resumes it once.
 */
#include "events/wake.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace vorn::desktop::events {

namespace asio = boost::asio;

NotifyAll::Ticket NotifyAll::ticket() {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void NotifyAll::notify_all() {
  std::list<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    ++notifications_;
    woken.swap(waiters_);
  }
  for (Waiter& waiter : woken) finish(std::move(waiter), {});
}

asio::awaitable<void> NotifyAll::wait(Ticket ticket) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this, ticket](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        enter(ticket, Waiter(std::move(executor), slot, std::move(handler)));
      },
      asio::use_awaitable);
}

void NotifyAll::enter(Ticket ticket, Waiter waiter) {
  std::unique_lock lock(mutex_);
  // Tested under the same lock that covers the insertion, so a notification either shows in the
  // counter here or finds the waiter in the list. With ticket 4 and counter 5 the wait ends at
  // once.
  if (notifications_ > ticket) {
    lock.unlock();
    finish(std::move(waiter), {});
    return;
  }
  waiter.id = next_id_++;
  if (waiter.slot.is_connected()) {
    // Captures the id, not the waiter, which may have left the list by then; the lookup in cancel
    // then finds nothing.
    waiter.slot.assign([this, id = waiter.id](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) cancel(id);
    });
  }
  waiters_.push_back(std::move(waiter));
}

void NotifyAll::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  const auto found = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (found == waiters_.end()) return;  // already woken
  Waiter waiter = std::move(*found);
  waiters_.erase(found);
  lock.unlock();
  finish(std::move(waiter), asio::error::operation_aborted);
}

void NotifyAll::finish(Waiter waiter, boost::system::error_code outcome) {
  // The slot is cleared on the waiter's own executor, where its cancellation is
  // emitted, never from the notifying thread.
  asio::any_io_executor executor = waiter.executor;
  // The capture moves the waiter away, hence the separate copy of its executor.
  asio::post(executor, [waiter = std::move(waiter), outcome]() mutable {
    if (waiter.slot.is_connected()) waiter.slot.clear();
    std::move(waiter.resume)(outcome);
  });
}

}  // namespace vorn::desktop::events
