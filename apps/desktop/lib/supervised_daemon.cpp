/*
 * Connects the shell's daemon commands and its exit path to daemon supervision. SupervisedDaemon
 * wraps the supervisor's operations and turns the resulting statuses into JSON text or a short
 * summary. The command bodies work on the shared ShellServices: status and connection ask the
 * supervisor directly, while a restart goes through the DaemonControl object stored there.
 */
#include "lib/supervised_daemon.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace vorn::desktop {

// The three answers are read under one lock, so they describe the same moment. A status without a
// code compares unequal to the untrusted code and gives false.
DaemonControl::Ownership SupervisedDaemon::ownership() {
  auto state = supervisor_->lock_state();
  return Ownership{state->child.has_value(),
                   state->status.state == daemon::DaemonState::running,
                   state->status.code == std::optional<std::string>(daemon::kUntrustedCode)};
}

// Each awaited task is made outside its co_await expression, whose temporaries this
// compiler may destroy twice.
boost::asio::awaitable<void> SupervisedDaemon::stop() {
  auto stopping = supervisor_->stop(app_);
  (void)co_await std::move(stopping);
}

boost::asio::awaitable<JsonText> SupervisedDaemon::start() {
  auto starting = supervisor_->start(app_);
  const daemon::DaemonStatus status = co_await std::move(starting);
  co_return JsonText{status.serialize()};
}

boost::asio::awaitable<JsonText> SupervisedDaemon::restart() {
  auto restarting = daemon::daemon_restart(app_);
  const daemon::DaemonStatus status = co_await std::move(restarting);
  co_return JsonText{status.serialize()};
}

// Returns at once; the stop runs on `app_.tasks` and `done` is called from its completion, after a
// failure too. `done` must hold a function, as calling an empty one throws.
void SupervisedDaemon::stop_for_exit(std::function<void(StopOutcome)> done) {
  boost::asio::co_spawn(app_.tasks, supervisor_->stop_for_exit(app_),
                        [supervisor = supervisor_, done = std::move(done)](std::exception_ptr failed, StopOutcome outcome) {
                          // A stop that failed by an exception still ends the child.
                          if (failed) {
                            supervisor->kill_tracked_child();
                            // With an exception, co_spawn passes a default-constructed outcome,
                            // which says nothing about the stop, so it is replaced here.
                            outcome = StopOutcome{StopOutcome::Kind::killed};
                          }
                          done(outcome);
                        });
}

DaemonSummary SupervisedDaemon::summary() {
  const daemon::DaemonStatus status = supervisor_->status();
  return DaemonSummary{std::string(daemon::state_log_text(status.state)), status.code};
}

// Without a version the key is left out, not written as null: the keys are then base_url,
// connected, generation.
JsonText connection_report_json(const daemon::DaemonEndpointInfo& info) {
  OrderedObjectWriter out;
  out.put("base_url", json::JsonValue(info.base_url)).put("connected", json::JsonValue(info.connected));
  if (info.version) out.put("version", json::JsonValue(*info.version));
  return out.put("generation", json::JsonValue(info.epoch)).finish();
}

namespace {

// A coroutine of its own: the body's closure may be gone before the task ends.
boost::asio::awaitable<CommandResult> daemon_restart_body(std::shared_ptr<ShellServices> services) {
  if (!services->daemon) co_return fail_unavailable("daemon_restart");
  auto restarting = services->daemon->restart();
  JsonText status = co_await std::move(restarting);
  co_return status;
}

}  // namespace

// The bodies capture the set, not its members, and test the pointers when called. They can
// therefore be registered before setup_app fills the set in; a command that comes earlier answers
// as unavailable. Only the restart has to await, so it is a task, while the other two answer on
// the calling thread.
void register_daemon_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  bodies.set("daemon_status", CallingThreadBody([services](const CommandArgs&, const Caller&) -> CommandResult {
               if (!services->supervisor) return fail_unavailable("daemon_status");
               return JsonText{services->supervisor->status().serialize()};
             }));
  bodies.set("daemon_connection", CallingThreadBody([services](const CommandArgs&, const Caller&) -> CommandResult {
               if (!services->supervisor) return fail_unavailable("daemon_connection");
               return connection_report_json(services->supervisor->connection());
             }));
  bodies.set("daemon_restart", TaskBody([services](CommandArgs) { return daemon_restart_body(services); }));
}

}  // namespace vorn::desktop
