#include "daemon/child_output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;

// Ends when the timer is cancelled: by the signal, or by the wait giving up.
asio::awaitable<void> until_cancelled(std::shared_ptr<asio::steady_timer> timer) {
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Result<void, std::string> StderrCapture::replace(std::string line) {
  auto text = text_.lock();
  if (!text) return fail(std::string(text.error().name));
  **text = std::move(line);
  return {};
}

// A poisoned "child stderr" lock is an unrecoverable internal error for the monitor.
std::string StderrCapture::text() { return *text_.lock_or_die(); }

void ReaderCompletion::signal() {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    const std::scoped_lock lock(mutex_);
    if (signalled_) return;
    signalled_ = true;
    waiters.swap(waiters_);
  }
  // A timer is cancelled on its own executor, never from the reader's thread.
  for (auto& timer : waiters) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

asio::awaitable<bool> ReaderCompletion::wait_for(Clock& clock, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    const std::scoped_lock lock(mutex_);
    if (signalled_) co_return true;
    waiters_.push_back(timer);
  }
  co_await (until_cancelled(timer) || clock.sleep(limit));
  const std::scoped_lock lock(mutex_);
  std::erase(waiters_, timer);
  co_return signalled_;
}

}  // namespace vorn::desktop::daemon
