#pragma once

// The shell's and the exit path's view of daemon supervision, answered by the
// Supervisor.

#include <memory>

#include "daemon/supervisor.hpp"
#include "lib/commands_shell.hpp"
#include "lib/exit_gate.hpp"

namespace vorn::desktop {

class SupervisedDaemon final : public DaemonControl, public DaemonStopper {
 public:
  // `app` must name the registered Supervisor.
  explicit SupervisedDaemon(daemon::SupervisionApp app) : app_(std::move(app)), supervisor_(app_.supervisor()) {}

  boost::asio::awaitable<std::shared_ptr<void>> lock_operations() override { return supervisor_->start_gate().lock(); }
  Ownership ownership() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<JsonText> start() override;
  boost::asio::awaitable<JsonText> restart() override;
  DaemonSummary summary() override;

  // Runs Supervisor::stop_for_exit as a task of the runtime.
  void stop_for_exit(std::function<void(StopOutcome)> done) override;
  void kill_tracked_child() override { supervisor_->kill_tracked_child(); }
  void abandon_starts() override { supervisor_->abandon_starts(); }
  void cut_short_stop() override { supervisor_->cut_short_stops(); }

 private:
  daemon::SupervisionApp app_;
  std::shared_ptr<daemon::Supervisor> supervisor_;
};

// The connection report of daemon_connection: base_url, connected, version (when
// there is one) and generation (the credential epoch), in that order.
[[nodiscard]] JsonText connection_report_json(const daemon::DaemonEndpointInfo& info);

// Registers daemon_status, daemon_connection and daemon_restart, answered from the
// services' Supervisor and daemon control.
void register_daemon_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
