#include "lib/exit_gate.hpp"

#include <future>
#include <utility>

namespace vorn::desktop {

namespace {
constexpr std::string_view kTarget = "vorn_desktop_lib";
}

ExitHandler::ExitHandler(std::shared_ptr<ExitGate> gate, ExitPorts ports)
    : gate_(std::move(gate)), ports_(std::move(ports)) {}

std::shared_ptr<ExitHandler> ExitHandler::create(std::shared_ptr<ExitGate> gate, ExitPorts ports) {
  return std::shared_ptr<ExitHandler>(new ExitHandler(std::move(gate), std::move(ports)));
}

void ExitHandler::log_info(std::string_view message) const {
  if (ports_.log) ports_.log(kTarget, LogLevel::info, message);
}

ExitRequestAction ExitHandler::on_exit_requested(std::optional<int> code) {
  if (code == kRestartExitCode) {
    log_info("restart requested; the daemon is stopped in the exit handler");
    return ExitRequestAction::proceed;
  }
  // A second request is never held back: the exit event then skips the stop that is
  // already running and kills the child.
  if (!gate_->mark_exit_requested()) return ExitRequestAction::proceed;
  log_info("exit requested; stopping the managed daemon first");
  ports_.spawn([self = shared_from_this()] { self->exit_after_daemon_stop(); });
  return ExitRequestAction::hold;
}

void ExitHandler::exit_after_daemon_stop() {
  stop_daemon_before_exit([self = shared_from_this()] {
    // Code 0 whatever the first request carried: the stop is the program's own exit.
    Result<void> asked = self->ports_.exit_app(0);
    if (!asked) {
      if (self->ports_.log) self->ports_.log(kTarget, LogLevel::error, "failed to exit: " + asked.error().message);
      self->ports_.end_process(0);
    }
  });
}

void ExitHandler::stop_daemon_before_exit(std::function<void()> done) {
  if (!gate_->mark_daemon_stop_started()) {
    done();
    return;
  }
  if (ports_.relay) ports_.relay->stop();
  auto finish = [self = shared_from_this(), done = std::move(done)](StopOutcome outcome) {
    {
      std::lock_guard lock(self->exited_mutex_);
      if (self->exited_) return;  // the process is ending without this stop
      self->log_info("daemon stop on exit: " + describe(outcome));
    }
    done();
  };
  if (ports_.daemon) {
    ports_.daemon->stop_for_exit(std::move(finish));
  } else {
    finish(StopOutcome{});
  }
}

void ExitHandler::on_exit() {
  // The stop runs on the asynchronous runtime while this (main) thread waits: whatever
  // the stop needs of the main loop must be posted, never awaited, or this deadlocks.
  auto over = std::make_shared<std::promise<void>>();
  std::future<void> waited = over->get_future();
  stop_daemon_before_exit([over] { over->set_value(); });
  waited.wait();
  if (ports_.daemon) ports_.daemon->kill_tracked_child();
  std::lock_guard lock(exited_mutex_);
  exited_ = true;
  log_info("Vorn desktop exiting");
}

}  // namespace vorn::desktop
