#pragma once

// The session task: one round settles owed sign-outs, finishes a pending workspace
// re-bind and brings the daemon's session in line with the desktop's (mint at the
// account service in one round, deliver in a later one, hand a browser session's
// sync vault key over, record what the daemon holds); the ticker runs rounds for the
// life of the program. Rounds hold `cycle_lock`, so they never overlap.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "daemon/clock.hpp"
#include "daemon/session_sync.hpp"
#include "framework/app.hpp"

namespace vorn::desktop {

// One round; the caller holds `cycle_lock`. Failures are logged and left to a later
// round. The program ends without a SessionManager, a Supervisor and an ApiClient
// among `app`'s objects.
boost::asio::awaitable<void> session_task_step(fw::AppHandle app);

// Waits for `cycle_lock`, runs one round, releases the lock.
boost::asio::awaitable<void> run_session_refresh_task(fw::AppHandle app);

// The task the "daemon:status" listener spawns: one run_session_refresh_task.
boost::asio::awaitable<void> session_round_task(fw::AppHandle app);

// Runs while the application lives: a round under `cycle_lock` with the status
// published, then a wait of session_ticker_delay that `task_wake` ends early, and
// again. It holds the application only for a round, so waiting it keeps nothing
// alive at exit.
boost::asio::awaitable<void> session_ticker(fw::WeakAppHandle app);

// 60 s without a session; with one 3600 s + r × 300 s, r = u / 4294967295 for a
// 32-bit u from the system's random source (OpenSSL's as fallback). Both failing
// ends the program.
[[nodiscard]] std::chrono::nanoseconds session_ticker_delay(bool has_session);
// The same with `u` given.
[[nodiscard]] std::chrono::nanoseconds session_ticker_delay(bool has_session, std::uint32_t u);

// The supervision clock's wait until `now` + `delay`: `delay`, unless that deadline
// lies past the clock's range, then 946080000 s.
[[nodiscard]] std::chrono::nanoseconds session_ticker_wait(daemon::SupervisionTime now,
                                                          std::chrono::nanoseconds delay);

// The application's handle while it is there: objects the application holds reach
// it through this, never by a handle of their own.
using AppSource = std::function<std::optional<fw::AppHandle>()>;

// The supervision's re-sync after a start or re-attachment: one
// run_session_refresh_task.
class SessionRoundRunner final : public daemon::SessionRefreshTask {
 public:
  explicit SessionRoundRunner(AppSource app) : app_(std::move(app)) {}
  boost::asio::awaitable<void> run() override;

 private:
  AppSource app_;
};

// Listens to the application's "daemon:status": every event, whatever its payload,
// spawns session_round_task on the runtime, its handle dropped.
void resync_on_daemon_status(const fw::AppHandle& app, AppSource source);

}  // namespace vorn::desktop
