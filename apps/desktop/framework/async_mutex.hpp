#pragma once

// A mutual-exclusion lock that a coroutine awaits: waiting suspends the task
// instead of blocking a runtime thread, so it may be held across a co_await where
// a std::mutex may not. Waiters are served in the order they came. It needs no
// executor of its own: a waiter resumes on its own coroutine's executor.
//
// A wait is cancellable: cancelling the awaiting task (a race with `||` does) ends
// it with operation_aborted; the waiter leaves the queue and never holds the lock,
// also when the lock reached it just before the cancellation did.
//
// In debug builds a wait that begins while the thread holds a ranked named lock
// ends the program naming both (common/named_lock.hpp).

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/named_lock.hpp"
#include "framework/parked_waits.hpp"

namespace vorn::fw {

class AsyncMutex {
 public:
  explicit AsyncMutex(std::string_view name) : name_(name) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] std::string_view name() const { return name_; }
  // Whether a holder has the lock now (for debug checks that a caller holds it).
  [[nodiscard]] bool held() {
    const std::scoped_lock lock(mutex_);
    return held_;
  }

  // Waits for the lock; it is released when the returned holder goes (also when
  // its coroutine fails). The mutex must outlive every holder.
  boost::asio::awaitable<std::shared_ptr<void>> lock() {
    lock_order::before_async_wait(name_);
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, ParkedWaits::Signature>(
        [this](auto handler) { enter(std::move(handler)); },
        boost::asio::use_awaitable);
    std::shared_ptr<void> holder(nullptr, [this](void*) { leave(); });
    // Handed the lock while its cancellation was on the way: it passes on at once.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return holder;
  }

 private:
  template <class Handler>
  void enter(Handler handler) {
    std::unique_lock lock(mutex_);
    if (held_) {
      waits_.park(std::move(handler));
      return;
    }
    held_ = true;
    lock.unlock();
    ParkedWaits::end_now(std::move(handler));
  }

  void leave() {
    const std::scoped_lock lock(mutex_);
    // The lock passes to the next waiter without being released.
    if (!waits_.end_first()) held_ = false;
  }

  std::string_view name_;
  std::mutex mutex_;
  bool held_ = false;
  ParkedWaits waits_;
};

}  // namespace vorn::fw
