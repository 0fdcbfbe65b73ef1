/*
 * Runs the registered session step, and runs it again later if the daemon was still starting the
 * first time. The immediate step is awaited by the caller, while the later one belongs to a
 * detached task that polls the supervisor's status.
 */
#include "daemon/session_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "daemon/clock.hpp"
#include "daemon/supervisor.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kRunningPoll{500};
constexpr std::chrono::seconds kRunningWait{600};

}  // namespace

asio::awaitable<void> run_session_refresh_task(const SupervisionApp& app) {
  if (app.objects == nullptr) co_return;
  if (const auto step = app.objects->get<SessionRefreshTask>()) co_await step->run();
}

asio::awaitable<void> sync_session_to_daemon(SupervisionApp app, DaemonStatus status) {
  co_await run_session_refresh_task(app);
  // Spawned rather than awaited, so the caller is not held for up to 600 s; the task keeps its own
  // copy of `app`.
  if (status.state == DaemonState::starting) asio::co_spawn(app.tasks, await_daemon_running(app), asio::detached);
}

asio::awaitable<void> await_daemon_running(SupervisionApp app) {
  const std::shared_ptr<Clock> clock = supervision_clock();
  const SupervisionTime deadline = clock->now() + kRunningWait;
  while (clock->now() < deadline) {
    // The sleep comes before each look, so the first is after 500 ms and there are at most about
    // 1200.
    co_await clock->sleep(kRunningPoll);
    const std::shared_ptr<Supervisor> supervisor = app.supervisor();
    if (!supervisor) co_return;
    switch (supervisor->status().state) {
      case DaemonState::starting:
        break;
      case DaemonState::running:
        co_await run_session_refresh_task(app);
        co_return;
      case DaemonState::stopped:
      case DaemonState::failed:
        co_return;
    }
  }
}

}  // namespace vorn::desktop::daemon
