#pragma once

// The session re-sync after the desktop (re)attached to a daemon: the session
// manager's step hands the signed-in session to the daemon, and a daemon still
// starting gets the step again once it runs.

#include <boost/asio/awaitable.hpp>

#include "daemon/status.hpp"
#include "daemon/tasks.hpp"

namespace vorn::desktop::daemon {

// One session step of the session manager (finish owed sign-outs, mint the daemon's
// session, hand the session and the sync vault over), registered as a shared
// object. Its failures are handled inside. With none registered the step does
// nothing.
class SessionRefreshTask {
 public:
  virtual ~SessionRefreshTask() = default;
  virtual boost::asio::awaitable<void> run() = 0;
};

boost::asio::awaitable<void> run_session_refresh_task(const SupervisionApp& app);

// The step now; for a "starting" status (a slow start) also `await_daemon_running`,
// as a task of its own.
boost::asio::awaitable<void> sync_session_to_daemon(SupervisionApp app, DaemonStatus status);

// Every 500 ms for at most 600 s: the step once when the status turns "running";
// the end when it turns "stopped" or "failed".
boost::asio::awaitable<void> await_daemon_running(SupervisionApp app);

}  // namespace vorn::desktop::daemon
