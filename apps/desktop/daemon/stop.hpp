#pragma once

// The end of the daemon child this program spawned: asked to shut down over its
// loopback API and waited for, else killed. An adopted daemon is never stopped.
// Supervisor::stop, stop_for_exit and kill_tracked_child are declared with the
// Supervisor; this header holds their outcome and the restart.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/status.hpp"
#include "daemon/tasks.hpp"

namespace vorn::desktop::daemon {

// How one stop ended.
struct StopOutcome {
  enum class Kind { not_managed, graceful, killed };
  Kind kind = Kind::not_managed;
  std::uint32_t stopping = 0;  // Graceful only: the profiles the daemon was stopping

  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

// "NotManaged", "Graceful { stopping: 3 }" or "Killed".
[[nodiscard]] std::string describe(const StopOutcome& outcome);

// daemon_restart: under the start gate a stop, then (once no child is tracked, and
// 300 ms later) a start; the session re-sync; the resulting status. A child that
// could not be stopped gives the published status "daemon.stop_failed" instead.
boost::asio::awaitable<DaemonStatus> daemon_restart(SupervisionApp app);

#ifdef VORN_TEST_HOOKS
// Makes every following kill of a tracked child fail with this errno (none: the
// real kill again).
void set_child_kill_fault_for_tests(std::optional<int> error);
#endif

}  // namespace vorn::desktop::daemon
