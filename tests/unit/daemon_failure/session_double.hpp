#pragma once

// A session step that only counts its runs.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "daemon/session_sync.hpp"

class CountingSession final : public vorn::desktop::daemon::SessionRefreshTask {
 public:
  boost::asio::awaitable<void> run() override {
    {
      const std::scoped_lock lock(mutex_);
      ++runs_;
    }
    changed_.notify_all();
    co_return;
  }
  int runs() {
    const std::scoped_lock lock(mutex_);
    return runs_;
  }
  // Once the step ran `count` times (at most a minute).
  bool wait_runs(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return runs_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
};
