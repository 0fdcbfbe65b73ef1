#pragma once

// Copies a secret to the clipboard and clears it again. The text is offered marked
// as a secret, so that clipboard managers leave it out of their history; every copy
// this program makes of it is wiped; a clear empties the clipboard only while it
// still holds that text, so a later copy by the user is never lost.
//
// Threads: secret_clipboard_write and secret_clipboard_clear block; run them on the
// blocking pool, never on the runtime's task threads or the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "framework/app.hpp"

namespace vorn::desktop::secret_clipboard {

// The one code of every failure.
inline constexpr std::string_view kClipboardError = "automation.clipboard";

// The clipboard as the write and the clear use it: opened by one user at a time,
// emptied, marked, filled and closed, with a sequence number that changes whenever
// its content does (a write of ours, or a copy by anyone else).
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Takes the clipboard for one write or clear; false while it is not available.
  virtual bool open() = 0;
  virtual bool empty() = 0;
  // Marks the text set next as a secret.
  virtual bool set_privacy_marks() = 0;
  // Offers the text (UTF-8); the backend keeps it, and wipes it once it is no
  // longer offered.
  virtual bool set_text(SecretText text) = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual std::uint32_t sequence_number() = 0;
};

using Sleep = std::function<void(std::chrono::milliseconds)>;

// Sleeps the calling thread.
void thread_sleep(std::chrono::milliseconds pause);

// Opens the clipboard: up to 20 attempts, 15 ms apart, with a pause after the last
// failure too.
Result<void> open_clipboard_retry(ClipboardBackend& backend, const Sleep& sleep = thread_sleep);

// Offers the text as a secret and returns the sequence number after the write. The
// text is wiped on every path; after a failure the clipboard is closed and nothing
// is returned.
Result<std::uint32_t> secret_clipboard_write(ClipboardBackend& backend, SecretText text,
                                             const Sleep& sleep = thread_sleep);

// Empties the clipboard if its sequence number is still `number`. Reports nothing:
// a clipboard that cannot be opened is left as it is.
void secret_clipboard_clear(ClipboardBackend& backend, std::uint32_t number, const Sleep& sleep = thread_sleep);

// After 60 seconds on the runtime, runs secret_clipboard_clear(number) on the
// blocking pool. Returns at once; nothing is reported.
void secret_clipboard_clear_later(const fw::AppHandle& app, std::shared_ptr<ClipboardBackend> backend,
                                  std::uint32_t number);

#ifdef VORN_TEST_HOOKS
// The wait of secret_clipboard_clear_later from now on.
void set_secret_clipboard_delay_for_tests(std::chrono::milliseconds delay);
#endif

}  // namespace vorn::desktop::secret_clipboard
