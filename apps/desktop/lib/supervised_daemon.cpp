#include "lib/supervised_daemon.hpp"

namespace vorn::desktop {

DaemonControl::Ownership SupervisedDaemon::ownership() {
  auto state = supervisor_->lock_state();
  return Ownership{state->child.has_value() || state->adopted != nullptr,
                   state->status.state == daemon::DaemonState::running,
                   state->status.code == std::optional<std::string>(daemon::kUntrustedCode)};
}

DaemonSummary SupervisedDaemon::summary() {
  const daemon::DaemonStatus status = supervisor_->status();
  return DaemonSummary{std::string(daemon::state_log_text(status.state)), status.code};
}

JsonText connection_report_json(const daemon::DaemonEndpointInfo& info) {
  OrderedObjectWriter out;
  out.put("base_url", json::JsonValue(info.base_url)).put("connected", json::JsonValue(info.connected));
  if (info.version) out.put("version", json::JsonValue(*info.version));
  return out.put("generation", json::JsonValue(info.epoch)).finish();
}

void register_daemon_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  bodies.set("daemon_status", CallingThreadBody([services](const CommandArgs&, const Caller&) -> CommandResult {
               if (!services->supervisor) return fail_unavailable("daemon_status");
               return JsonText{services->supervisor->status().serialize()};
             }));
  bodies.set("daemon_connection", CallingThreadBody([services](const CommandArgs&, const Caller&) -> CommandResult {
               if (!services->supervisor) return fail_unavailable("daemon_connection");
               return connection_report_json(services->supervisor->connection());
             }));
}

}  // namespace vorn::desktop
