/*
 * Supplies the two steps an account command frame relies on: taking the cycle lock as a shared
 * handle, and restoring the daemon session before a second try.
 */
#include "lib/account_frame.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "delivery_guard/delivery.hpp"
#include "lib/session_task.hpp"

namespace vorn::desktop {

boost::asio::awaitable<std::shared_ptr<void>> hold_cycle_lock(session::SessionManager& manager) {
  auto locking = manager.cycle_lock().lock();
  auto held = co_await std::move(locking);
  // Placed after the wait, which stays cancellable. Asio keeps this state for the whole chain of
  // awaiting coroutines, so it also covers the caller after this function returns.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_return held;
}

boost::asio::awaitable<Result<void, cloud::CloudError>> recover_daemon_session(fw::AppHandle app,
                                                                              session::SessionManager& manager) {
  auto checking = delivery_guard::delivery_check_and_token_step(app, manager);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(std::move(checked).error());
  auto stepping = session_task_step(std::move(app));
  co_await std::move(stepping);
  co_return Result<void, cloud::CloudError>{};
}

}  // namespace vorn::desktop
