#pragma once

// A mutual-exclusion lock that a coroutine awaits: waiting suspends the task
// instead of blocking a runtime thread, so it may be held across a co_await where
// a std::mutex may not. Waiters are served in the order they came. It needs no
// executor of its own: a waiter resumes on its own coroutine's executor.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::fw {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; it is released when the returned holder goes (also when
  // its coroutine fails). The mutex must outlive every holder.
  boost::asio::awaitable<std::shared_ptr<void>> lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          enter(Waiter{std::move(executor), std::move(handler)});
        },
        boost::asio::use_awaitable);
    co_return std::shared_ptr<void>(nullptr, [this](void*) { leave(); });
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;  // the waiting coroutine's
    boost::asio::any_completion_handler<void()> resume;
  };

  void enter(Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    held_ = true;
    lock.unlock();
    resume(std::move(waiter));
  }

  void leave() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    resume(std::move(next));  // the lock passes to it without being released
  }

  // Never inline: a waiter resumes on its own executor, not inside the releaser.
  static void resume(Waiter waiter) {
    boost::asio::post(waiter.executor, [go = std::move(waiter.resume)]() mutable { std::move(go)(); });
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace vorn::fw
