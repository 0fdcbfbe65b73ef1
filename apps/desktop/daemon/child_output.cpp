/*
 * Reads a daemon's output pipe on a background thread, logs it line by line and keeps the latest
 * stderr line for others to read. spawn_pipe_thread starts pump_daemon_stderr, which feeds raw
 * chunks to OutputLines and handles each line through one callback. StderrCapture is shared
 * between threads, so its text is reached only under its lock.
 */
#include "daemon/child_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "daemon/status.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "settings/text.hpp"

namespace vorn::desktop::daemon {

Result<void, std::string> StderrCapture::replace(std::string line) {
  auto text = text_.lock();
  if (!text) return fail(std::string(text.error().name));
  **text = std::move(line);
  return {};
}

// A poisoned "child stderr" lock is an unrecoverable internal error for the monitor.
std::string StderrCapture::text() { return *text_.lock_or_die(); }

std::string OutputLines::take() {
  // Decodes the gathered bytes together, so a character split between two reads is not damaged at
  // the seam.
  std::string line = text::lossy_utf8(pending_);
  pending_.clear();
  return std::string(text::trim_white_space(line));
}

Result<void, std::string> pump_daemon_stderr(platform::ScopedFd pipe, StderrCapture& capture, bool is_stderr) {
  std::vector<char> buffer(8192);
  OutputLines lines;
  Result<void, std::string> outcome;
  const auto each = [&](std::string line) {
    // After a failed capture, lines left in the same chunk are skipped, and the read loop ends.
    if (!outcome) return;
    if (!is_stderr) {
      log::debug(kLogTarget, "vornd: {}", line);
      return;
    }
    log::warn(kLogTarget, "vornd: {}", line);
    outcome = capture.replace(std::move(line));
  };
  while (outcome) {
    const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EPIPE) log::warn(kLogTarget, "vornd output reader: {}", platform::last_os_error().message());
    // Zero is the end of the pipe: every writer has closed it.
    if (got <= 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), each);
  }
  // Hands over a last line that had no newline.
  lines.finish(each);
  return outcome;
}

std::shared_ptr<ReaderCompletion> spawn_pipe_thread(platform::ScopedFd pipe, std::shared_ptr<StderrCapture> capture,
                                                   bool is_stderr) {
  auto completion = std::make_shared<ReaderCompletion>();
  // The thread is detached, so it owns the pipe and shares the other objects, which therefore
  // outlive the caller's references. Completion is signalled even when the pump fails.
  std::thread([pipe = std::move(pipe), capture = std::move(capture), completion, is_stderr]() mutable {
    (void)pump_daemon_stderr(std::move(pipe), *capture, is_stderr);
    completion->signal();
  }).detach();
  return completion;
}

}  // namespace vorn::desktop::daemon
