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
#include "platform/scoped_fd.hpp"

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

// Signalled by the reader when its pipe ended.
using ReaderCompletion = OneShotSignal;

// Cuts a byte stream into lines at '\n'; a line may span several pieces.
class OutputLines {
 public:
  // Each whole line of `bytes` (with what came before), decoded and trimmed.
  template <class F>
  void feed(std::string_view bytes, F&& each) {
    for (auto end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
      pending_.append(bytes.substr(0, end));
      bytes.remove_prefix(end + 1);
      each(take());
    }
    pending_.append(bytes);
  }
  // The last piece without '\n', when there is one.
  template <class F>
  void finish(F&& each) {
    if (!pending_.empty()) each(take());
  }

 private:
  std::string take();
  std::string pending_;
};

// Carries one output pipe of the child into the log until the pipe ends: standard
// error at Warn and into the capture, standard output at Debug. Fails, naming the
// lock, when the capture is poisoned.
Result<void, std::string> pump_daemon_stderr(platform::ScopedFd pipe, StderrCapture& capture, bool is_stderr);

// Runs pump_daemon_stderr on a thread of its own; the completion is signalled when
// the pipe ended.
std::shared_ptr<ReaderCompletion> spawn_pipe_thread(platform::ScopedFd pipe, std::shared_ptr<StderrCapture> capture,
                                                   bool is_stderr);

}  // namespace vorn::desktop::daemon
