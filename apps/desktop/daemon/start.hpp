#pragma once

// The daemon start task that the set-up step starts once: one start under the
// start gate, then the session handed to the daemon that start reported.

#include <boost/asio/awaitable.hpp>

#include "daemon/tasks.hpp"

namespace vorn::desktop::daemon {

// Looks up the registered Supervisor (it must be registered), runs
// Supervisor::start holding its start gate, releases the gate and hands the status
// to sync_session_to_daemon.
boost::asio::awaitable<void> start_daemon_then_sync(SupervisionApp app);

}  // namespace vorn::desktop::daemon
