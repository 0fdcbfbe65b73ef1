#pragma once

// A supervision clock that moves only when the test moves it: a sleep waits until
// the test advances time past its deadline.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/clock.hpp"

class ManualClock final : public vorn::desktop::daemon::Clock {
 public:
  using milliseconds = std::chrono::milliseconds;

  vorn::desktop::daemon::SupervisionTime now() override {
    const std::scoped_lock lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep(milliseconds duration) override {
    auto sleeper = std::make_shared<Sleeper>();
    sleeper->timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                  boost::asio::steady_timer::time_point::max());
    sleeper->duration = duration;
    {
      const std::scoped_lock lock(mutex_);
      sleeper->deadline = now_ + duration;
      sleepers_.push_back(sleeper);
    }
    changed_.notify_all();
    co_await sleeper->timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    bool fired = false;
    {
      const std::scoped_lock lock(mutex_);
      std::erase_if(sleepers_, [&](const auto& held) { return held.expired() || held.lock() == sleeper; });
      fired = sleeper->fired;
    }
    changed_.notify_all();
    // Cancelled by its task, as a real timer would be.
    if (!fired) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // The duration of the one sleep that has not been ended yet, once there is one
  // (waiting at most `limit` of real time); nothing when none came.
  std::optional<milliseconds> pending_sleep(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<milliseconds> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& held : sleepers_) {
        const auto s = held.lock();
        if (s && !s->fired) found = s->duration;
      }
      return found.has_value();
    });
    return found;
  }

  // Whether a sleep of another length than `other_than` is pending, once one is
  // (waiting at most `limit` of real time).
  bool pending_except(milliseconds other_than, milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const auto& held) {
        const auto s = held.lock();
        return s && !s->fired && s->duration != other_than;
      });
    });
  }

  // Whether a sleep of exactly `duration` is pending now.
  bool has_pending(milliseconds duration) {
    const std::scoped_lock lock(mutex_);
    return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const auto& held) {
      const auto s = held.lock();
      return s && !s->fired && s->duration == duration;
    });
  }

  // Moves time to the earliest pending deadline and ends every sleep due by then.
  void advance_to_next() {
    const std::scoped_lock lock(mutex_);
    std::optional<vorn::desktop::daemon::SupervisionTime> next;
    for (const auto& held : sleepers_) {
      const auto s = held.lock();
      if (s && !s->fired && (!next || s->deadline < *next)) next = s->deadline;
    }
    if (next) advance_locked(*next - now_);
  }

  void advance(std::chrono::steady_clock::duration by) {
    const std::scoped_lock lock(mutex_);
    advance_locked(by);
  }

  // Whether no sleep is pending any more, once that holds (at most `limit`).
  bool idle(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::all_of(sleepers_.begin(), sleepers_.end(), [](const auto& held) { return held.expired(); });
    });
  }

 private:
  struct Sleeper {
    std::shared_ptr<boost::asio::steady_timer> timer;
    vorn::desktop::daemon::SupervisionTime deadline;
    milliseconds duration{0};
    bool fired = false;
  };

  void advance_locked(std::chrono::steady_clock::duration by) {
    now_ += by;
    for (const auto& held : sleepers_) {
      const auto s = held.lock();
      if (s && !s->fired && s->deadline <= now_) {
        s->fired = true;
        boost::asio::post(s->timer->get_executor(), [timer = s->timer] { timer->cancel(); });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  vorn::desktop::daemon::SupervisionTime now_{};
  // Each sleep owns its entry, so a task dropped in its sleep takes its timer along.
  std::vector<std::weak_ptr<Sleeper>> sleepers_;
};

// Puts a manual clock in place of the supervision clock for the life of the object.
class ManualClockInUse {
 public:
  ManualClockInUse() { vorn::desktop::daemon::set_supervision_clock_for_tests(clock_); }
  ~ManualClockInUse() { vorn::desktop::daemon::set_supervision_clock_for_tests(nullptr); }
  ManualClockInUse(const ManualClockInUse&) = delete;
  ManualClockInUse& operator=(const ManualClockInUse&) = delete;
  ManualClock& operator*() { return *clock_; }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// A test's manual supervision time.
class ManualTime {
 protected:
  // Ends the sleep pending now, after checking its length.
  void pass_sleep(std::chrono::milliseconds expected) {
    EXPECT_EQ(clock->pending_sleep(), expected);
    clock->advance_to_next();
  }

  ManualClockInUse clock;
};
