#pragma once

// A wake-up for one waiting task that keeps one permit: `wake` leaves the permit
// (a second wake adds none) and ends the wait in progress; `wait_for` takes a
// waiting permit at once, else waits for one at most `delay` on its timer. A wake
// and the timer's end that meet answer woken: the permit is looked at last.
//
// One task waits at a time; wakes come from any thread. Run the waiting task on a
// strand: the wait and its timer cancel each other.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>

#include "framework/parked_waits.hpp"

namespace vorn::fw {

class OnePermitWake {
 public:
  // The timer: completes once `delay` has passed; cancelling its task ends it early.
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds delay)>;
  enum class Outcome { woken, timed_out };

  explicit OnePermitWake(Sleep sleep) : sleep_(std::move(sleep)) {}
  OnePermitWake(const OnePermitWake&) = delete;
  OnePermitWake& operator=(const OnePermitWake&) = delete;

  void wake();
  boost::asio::awaitable<Outcome> wait_for(std::chrono::milliseconds delay);

 private:
  bool take_permit();
  // Completes once a permit is waiting; leaves it there.
  boost::asio::awaitable<void> permit_waiting();

  Sleep sleep_;
  std::mutex mutex_;
  bool permit_ = false;
  ParkedWaits waits_;
};

}  // namespace vorn::fw
