#include "lib/exit_gate.hpp"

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
  // A start under way would hold the stop back for as long as its set-up and health
  // wait take.
  if (ports_.daemon) ports_.daemon->abandon_starts();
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
    bool in_exit = false;
    {
      std::lock_guard lock(self->stop_mutex_);
      self->log_info("daemon stop on exit: " + describe(outcome));
      self->stop_over_ = true;
      in_exit = self->in_exit_;
    }
    self->stop_over_changed_.notify_all();
    // The exit event is under way: it ends the process itself.
    if (!in_exit) done();
  };
  if (ports_.daemon) {
    ports_.daemon->stop_for_exit(std::move(finish));
  } else {
    finish(StopOutcome{});
  }
}

void ExitHandler::on_exit() {
  {
    std::lock_guard lock(stop_mutex_);
    in_exit_ = true;
  }
  if (ports_.daemon) {
    // After a held request this is a second one (or the exit task's own, its stop
    // over): a stop still running goes straight to its hard kill. Otherwise (a
    // restart, an exit never requested) the stop below runs in full.
    if (gate_->exit_requested()) {
      ports_.daemon->cut_short_stop();
    } else {
      ports_.daemon->abandon_starts();
    }
  }
  // The stop runs on the asynchronous runtime while this (main) thread waits: whatever
  // the stop needs of the main loop must be posted, never awaited, or this deadlocks.
  stop_daemon_before_exit([] {});
  {
    std::unique_lock lock(stop_mutex_);
    stop_over_changed_.wait(lock, [this] { return stop_over_; });
  }
  if (ports_.daemon) ports_.daemon->kill_tracked_child();
  if (ports_.log_last) {
    ports_.log_last(kTarget, kExitingLine);
  } else {
    log_info(kExitingLine);
  }
}

}  // namespace vorn::desktop
