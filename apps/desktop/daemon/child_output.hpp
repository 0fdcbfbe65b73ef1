#pragma once

// What the output reader of one daemon child hands its child monitor: the child's
// most recent standard-error line, and the one-shot signal that the reader reached
// the end of the stream. The reader is an operating-system thread; the monitor a
// task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "daemon/clock.hpp"

namespace vorn::desktop::daemon {

class StderrCapture {
 public:
  // Replaces the text with the line; fails, naming the lock, when it is poisoned.
  [[nodiscard]] Result<void, std::string> replace(std::string line);
  // A copy of the text (empty until a line came).
  [[nodiscard]] std::string text();

 private:
  NamedLock<std::string> text_{"child stderr"};
};

class ReaderCompletion {
 public:
  // From any thread; later calls do nothing.
  void signal();
  // Waits at most `limit` for the signal; whether it came.
  boost::asio::awaitable<bool> wait_for(Clock& clock, std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  bool signalled_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace vorn::desktop::daemon
