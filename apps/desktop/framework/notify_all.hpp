#pragma once

// A notify-all for coroutines: `notify_all` ends every wait in progress and no later
// one. A waiter takes a ticket when it begins to watch and then awaits it; a
// notification raised after its ticket ends the wait even when the waiter had not
// suspended yet, so nothing raised between the ticket and the co_await is lost, and
// one raised before the ticket never ends it.
//
// A waiter resumes on its own coroutine's executor, never inside notify_all.
// Cancelling the awaiting task (a race with `||` does) ends the wait with
// operation_aborted (framework/parked_waits.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>

#include "framework/parked_waits.hpp"

namespace vorn::fw {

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
  std::mutex mutex_;
  std::uint64_t notifications_ = 0;
  ParkedWaits waits_;
};

}  // namespace vorn::fw
