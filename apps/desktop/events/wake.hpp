#pragma once

// A notify-all for coroutines: `notify_all` ends every wait in progress and no later
// one. A waiter takes a ticket when it begins to watch and then awaits it; a
// notification raised after its ticket ends the wait even when the waiter had not
// suspended yet, so nothing raised between the ticket and the co_await is lost, and
// one raised before the ticket never ends it.
//
// Waiters are completion handlers, not timers: a timer cancelled from another thread
// before its wait begins would miss the notification. A waiter resumes on its own
// coroutine's executor, never inside notify_all. Cancelling the awaiting task (a
// race with `||` does) ends the wait with operation_aborted; its cancellation and
// its resumption are serialised when the task runs on a strand.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <mutex>
#include <list>
#include <utility>

namespace vorn::desktop::events {

class NotifyAll {
 public:
  using Ticket = std::uint64_t;

  NotifyAll() = default;
  NotifyAll(const NotifyAll&) = delete;
  NotifyAll& operator=(const NotifyAll&) = delete;

  // The notifications raised so far.
  [[nodiscard]] Ticket ticket();
  // Ends the waits of every ticket taken before this call.
  void notify_all();
  // Completes once a notification was raised after `ticket` was taken: at once when
  // one already was.
  boost::asio::awaitable<void> wait(Ticket ticket);

 private:
  // Moved only by construction: Boost 1.81's erased handler recurses without end
  // when it is assigned or copied, so waiters live in a list that never shifts them.
  struct Waiter {
    Waiter(boost::asio::any_io_executor executor_, boost::asio::cancellation_slot slot_,
           boost::asio::any_completion_handler<void(boost::system::error_code)> resume_)
        : executor(std::move(executor_)), slot(slot_), resume(std::move(resume_)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;  // the waiting coroutine's
    boost::asio::cancellation_slot slot;
    boost::asio::any_completion_handler<void(boost::system::error_code)> resume;
  };

  void enter(Ticket ticket, Waiter waiter);
  void cancel(std::uint64_t id);
  static void finish(Waiter waiter, boost::system::error_code outcome);

  std::mutex mutex_;
  std::uint64_t notifications_ = 0;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace vorn::desktop::events
