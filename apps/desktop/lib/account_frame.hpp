#pragma once

// The frame of the commands that act for the signed-in user at the account service:
// serialised with the session task under `cycle_lock`, one request routine, and
// one recovery of a daemon session the service reports missing, after which the
// routine runs once more. The routine itself waits for `operations`, takes its
// bearer token, sends its one request and releases `operations` before it returns,
// so the recovery (which takes `operations` itself) never waits on it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "session/session_errors.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop {

using session::kDaemonSessionMissing;

// Waits for `cycle_lock`; the lock is released when the holder goes. Only this wait
// ends when the calling task is cancelled: once the lock is held the task lets no
// cancellation through, so a started cycle (a minted daemon session not yet stored,
// a delivery in flight) runs to its end and only the command's reply is lost.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<void>> hold_cycle_lock(session::SessionManager& manager);

// The delivery check with its token step (its failure is the outcome), then one
// round of the session task, whose outcome is not examined. The caller holds
// `cycle_lock`, never `operations`.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> recover_daemon_session(
    fw::AppHandle app, session::SessionManager& manager);

template <class Reply>
using AccountRoutine = std::function<boost::asio::awaitable<Result<Reply, cloud::CloudError>>()>;

// Holds `cycle_lock` (hold_cycle_lock) for the whole run and runs `routine`; a
// failure whose code is exactly "workspace.daemon_session_missing" of a routine
// that used the session's token (`own_token` false) runs recover_daemon_session
// once: its failure is the outcome, else the routine's second outcome is final.
// Every other outcome is final at once. `manager` is `app`'s and outlives the run.
template <class Reply>
[[nodiscard]] boost::asio::awaitable<Result<Reply, cloud::CloudError>> account_command_frame(
    fw::AppHandle app, session::SessionManager& manager, AccountRoutine<Reply> routine, bool own_token) {
  auto locking = hold_cycle_lock(manager);
  const auto held = co_await std::move(locking);
  auto sending = routine();
  auto first = co_await std::move(sending);
  if (first || own_token || first.error().code != kDaemonSessionMissing) co_return first;
  auto recovering = recover_daemon_session(std::move(app), manager);
  auto recovered = co_await std::move(recovering);
  if (!recovered) co_return fail(std::move(recovered).error());
  auto resending = routine();
  co_return co_await std::move(resending);
}

}  // namespace vorn::desktop
