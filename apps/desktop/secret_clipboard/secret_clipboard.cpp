/*
 * Writes a secret to the clipboard and takes it away again after a delay. A write opens the
 * clipboard with retries, fills it, closes it and returns a sequence number; that number is what a
 * later clear compares to tell whether the content is still ours. The delayed clear waits in a
 * detached coroutine on the runtime, then posts the blocking work to the thread pool, sharing
 * ownership of the backend until it is done.
 */
#include "secret_clipboard/secret_clipboard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <utility>

namespace vorn::desktop::secret_clipboard {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr int kOpenAttempts = 20;
constexpr milliseconds kOpenPause{15};
constexpr milliseconds kClearDelay{60'000};

// Read once when a clear is scheduled, so a changed delay leaves waits already started as they
// are.
std::atomic<milliseconds::rep> g_clear_delay{kClearDelay.count()};

std::unexpected<Error> clipboard_error() {
  return fail(std::string(kClipboardError), "the clipboard could not be written");
}

asio::awaitable<void> clear_after(milliseconds delay, asio::thread_pool::executor_type blocking,
                                  std::shared_ptr<ClipboardBackend> backend, std::uint32_t number) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code cancelled;
  // The wait's error lands in `cancelled` instead of being thrown, so a cancelled timer ends the
  // coroutine quietly.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  if (cancelled) co_return;  // the runtime is shutting down
  asio::post(blocking, [backend = std::move(backend), number] { secret_clipboard_clear(*backend, number); });
}

}  // namespace

void thread_sleep(milliseconds pause) { std::this_thread::sleep_for(pause); }

Result<void> open_clipboard_retry(ClipboardBackend& backend, const Sleep& sleep) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (backend.open()) return {};
    // With the default sleep, 20 failed attempts hold the calling thread for 20 x 15 = 300 ms
    // before the error.
    sleep(kOpenPause);
  }
  return clipboard_error();
}

Result<std::uint32_t> secret_clipboard_write(ClipboardBackend& backend, SecretText text, const Sleep& sleep) {
  VORN_TRY_VOID(open_clipboard_retry(backend, sleep));
  // The text goes to the backend as it is (UTF-8, the form the offered targets
  // carry), so no second copy exists; on a failure before that, it is wiped here.
  const bool written = backend.empty() && backend.set_privacy_marks() && backend.set_text(std::move(text));
  // Runs after a failed step too, or the clipboard would stay taken. The number is read only after
  // the close, so it covers the whole write.
  backend.close();
  if (!written) return clipboard_error();
  return backend.sequence_number();
}

void secret_clipboard_clear(ClipboardBackend& backend, std::uint32_t number, const Sleep& sleep) {
  // A first look without opening: if the content has already changed, the clipboard is not taken
  // from its other users.
  if (backend.sequence_number() != number) return;
  if (!open_clipboard_retry(backend, sleep)) return;
  // Checked again: something may have been copied while the clipboard was opened.
  if (backend.sequence_number() == number) backend.empty();
  backend.close();
}

void secret_clipboard_clear_later(const fw::AppHandle& app, std::shared_ptr<ClipboardBackend> backend,
                                  std::uint32_t number) {
  asio::co_spawn(app.runtime(),
                 clear_after(milliseconds(g_clear_delay.load()), app.blocking_pool().get_executor(),
                             std::move(backend), number),
                 asio::detached);
}

#ifdef VORN_TEST_HOOKS
void set_secret_clipboard_delay_for_tests(milliseconds delay) { g_clear_delay.store(delay.count()); }
#endif

}  // namespace vorn::desktop::secret_clipboard
