#pragma once

// Coroutine waits parked until their owner ends them: the queue under the
// framework's awaitable locks and signals. A wait resumes on its own coroutine's
// executor, never inside the call that ends it. Cancelling a waiting task (a race
// with `||` does) takes its wait out at once and ends it with operation_aborted;
// its cancellation and its resumption are serialised when the task runs on a strand.
//
// Waiters are completion handlers, not timers: a timer cancelled from another thread
// before its wait begins would miss the end.
//
// Destroyed with waits still parked (its owner gone at exit), it drops them without
// resuming them, so their tasks end there; no thread may run their executors then,
// and the executors' context must still exist.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace vorn::fw {

class ParkedWaits {
 public:
  using Signature = void(boost::system::error_code);

  ParkedWaits() = default;
  // A dropped wait's cancellation no longer reaches this queue: a race it was part of
  // may still end on its other side.
  ~ParkedWaits() {
    for (Waiter& waiter : waiters_) {
      if (waiter.slot.is_connected()) waiter.slot.clear();
    }
  }
  ParkedWaits(const ParkedWaits&) = delete;
  ParkedWaits& operator=(const ParkedWaits&) = delete;

  // Parks the wait of `handler`, in arrival order.
  template <class Handler>
  void park(Handler handler) {
    Waiter waiter = make(std::move(handler));
    const std::scoped_lock lock(mutex_);
    waiter.id = next_id_++;
    if (waiter.slot.is_connected()) {
      waiter.slot.assign([this, id = waiter.id](boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none) cancel(id);
      });
    }
    waiters_.push_back(std::move(waiter));
  }

  // Ends the wait of `handler` without parking it.
  template <class Handler>
  static void end_now(Handler handler) {
    finish(make(std::move(handler)), {});
  }

  // Ends the earliest parked wait; false when none is parked.
  bool end_first() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) return false;
    std::list<Waiter> first;
    first.splice(first.end(), waiters_, waiters_.begin());
    lock.unlock();
    finish(std::move(first.front()), {});
    return true;
  }

  // Ends every parked wait.
  void end_all() {
    std::list<Waiter> all;
    {
      const std::scoped_lock lock(mutex_);
      all.swap(waiters_);
    }
    for (Waiter& waiter : all) finish(std::move(waiter), {});
  }

 private:
  // Moved only by construction: Boost 1.81's erased handler recurses without end
  // when it is assigned or copied, so waiters live in a list that never shifts them.
  struct Waiter {
    Waiter(boost::asio::any_io_executor executor_, boost::asio::cancellation_slot slot_,
           boost::asio::any_completion_handler<Signature> resume_)
        : executor(std::move(executor_)), slot(slot_), resume(std::move(resume_)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;  // the waiting coroutine's
    boost::asio::cancellation_slot slot;
    boost::asio::any_completion_handler<Signature> resume;
  };

  template <class Handler>
  static Waiter make(Handler handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    return Waiter(std::move(executor), slot, std::move(handler));
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    const auto found = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (found == waiters_.end()) return;  // already ended
    std::list<Waiter> gone;
    gone.splice(gone.end(), waiters_, found);
    lock.unlock();
    finish(std::move(gone.front()), boost::asio::error::operation_aborted);
  }

  // The slot is cleared on the waiter's own executor, where its cancellation is
  // emitted, never from the ending thread.
  static void finish(Waiter waiter, boost::system::error_code outcome) {
    boost::asio::any_io_executor executor = waiter.executor;
    boost::asio::post(executor, [waiter = std::move(waiter), outcome]() mutable {
      if (waiter.slot.is_connected()) waiter.slot.clear();
      std::move(waiter.resume)(outcome);
    });
  }

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace vorn::fw
