#pragma once

// The shell's and the exit path's view of daemon supervision, answered by the
// Supervisor. Until the daemon start and stop exist, no daemon is ever managed:
// stopping does nothing and starting answers the current status.

#include <memory>

#include "daemon/supervisor.hpp"
#include "lib/commands_shell.hpp"
#include "lib/exit_gate.hpp"

namespace vorn::desktop {

class SupervisedDaemon final : public DaemonControl, public DaemonStopper {
 public:
  explicit SupervisedDaemon(std::shared_ptr<daemon::Supervisor> supervisor) : supervisor_(std::move(supervisor)) {}

  boost::asio::awaitable<std::shared_ptr<void>> lock_operations() override { return supervisor_->start_gate().lock(); }
  Ownership ownership() override;
  boost::asio::awaitable<void> stop() override { co_return; }
  boost::asio::awaitable<JsonText> start() override { co_return JsonText{supervisor_->status().serialize()}; }
  DaemonSummary summary() override;

  void stop_for_exit(std::function<void(StopOutcome)> done) override { done(StopOutcome{}); }
  void kill_tracked_child() override {}

 private:
  std::shared_ptr<daemon::Supervisor> supervisor_;
};

// The connection report of daemon_connection: base_url, connected, version (when
// there is one) and generation (the credential epoch), in that order.
[[nodiscard]] JsonText connection_report_json(const daemon::DaemonEndpointInfo& info);

// Registers daemon_status and daemon_connection, answered from the services' Supervisor.
void register_daemon_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
