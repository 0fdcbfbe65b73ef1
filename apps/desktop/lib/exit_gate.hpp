#pragma once

// Ordered exit. The first ordinary exit request is held back until the event relay
// has stopped and the supervised daemon has been asked to shut down: a daemon left
// running has nobody to stop it, and one cut off mid-write may lose data. A restart
// is not held back; its stop runs in the final exit event instead.
//
// `ExitGate` is the shared object with the two one-shot marks. `ExitHandler` is the
// run-event logic over small ports, so the framework's run-event callback and the
// start-up code only translate: it decides, the ports act.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "daemon/stop.hpp"

namespace vorn::desktop {

// An exit request with this code is a restart.
inline constexpr int kRestartExitCode = 2147483647;

// The last line of every ordered exit.
inline constexpr std::string_view kExitingLine = "Vorn desktop exiting";

class ExitGate {
 public:
  // Each returns true for exactly one caller: the one that set the mark.
  bool mark_exit_requested() { return !exit_requested_.exchange(true, std::memory_order_acq_rel); }
  bool mark_daemon_stop_started() { return !daemon_stop_started_.exchange(true, std::memory_order_acq_rel); }

  [[nodiscard]] bool exit_requested() const { return exit_requested_.load(std::memory_order_acquire); }
  [[nodiscard]] bool daemon_stop_started() const { return daemon_stop_started_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> daemon_stop_started_{false};
};

// How the supervised daemon's stop ended; `describe` gives the form the exit log uses.
using daemon::StopOutcome;
using daemon::describe;

// The supervisor's side of the exit (Supervisor::stop_for_exit, kill_tracked_child).
class DaemonStopper {
 public:
  virtual ~DaemonStopper() = default;
  // Starts the stop and calls `done` exactly once, on any thread, when it is over.
  virtual void stop_for_exit(std::function<void(StopOutcome)> done) = 0;
  // Kills a daemon child that is still tracked; logs its own refusal.
  virtual void kill_tracked_child() = 0;
  // Tells a start in flight to give up at once, and later ones not to begin, so
  // that the exit's stop need not wait for it. Nothing to do by default.
  virtual void abandon_starts() {}
  // The same, and a stop in flight ends in its hard kill at once.
  virtual void cut_short_stop() {}
};

// The event relay's side (EventStream::stop).
class EventRelayStopper {
 public:
  virtual ~EventRelayStopper() = default;
  virtual void stop() = 0;
};

enum class LogLevel { error, warn, info, debug, trace };

struct ExitPorts {
  std::shared_ptr<EventRelayStopper> relay;  // may be null: no relay yet
  std::shared_ptr<DaemonStopper> daemon;     // null counts as nothing to stop
  // Runs a task on the asynchronous runtime (never inline on the caller). Required.
  std::function<void(std::function<void()>)> spawn;
  // Asks the framework to exit the application with this code (from any thread). Required.
  std::function<Result<void>(int)> exit_app;
  // Framework clean-up, then ends the process with this code; does not return.
  std::function<void(int)> end_process;
  // target, level, message
  std::function<void(std::string_view, LogLevel, std::string_view)> log;
  // The process's last line (target, message; at Info): nothing is written after
  // it. Null: written through `log`.
  std::function<void(std::string_view, std::string_view)> log_last;
};

// What the framework must do with an exit request.
enum class ExitRequestAction { proceed, hold };

// Shared by the application's run-event handler and by the exit task and the daemon
// stop it starts: each holds the handler while it may still call back into it. The
// exit event cuts a stop still running short (a second exit request) and waits for
// its end, so its lines come before "Vorn desktop exiting", which stays the last.
class ExitHandler : public std::enable_shared_from_this<ExitHandler> {
 public:
  static std::shared_ptr<ExitHandler> create(std::shared_ptr<ExitGate> gate, ExitPorts ports);

  // Run event "exit requested" (main thread). On `hold` the caller prevents the exit;
  // the handler has started the exit task, which exits with code 0 when done.
  ExitRequestAction on_exit_requested(std::optional<int> code);

  // Run event "exit" (main thread): runs the daemon stop unless it started already
  // (a stop already running is cut short), blocking until it is over, then kills a
  // tracked child and logs the last line.
  void on_exit();

  // Stops the relay, then the daemon; `done` runs when the stop is over, or at once
  // when it had started before.
  void stop_daemon_before_exit(std::function<void()> done);

 private:
  ExitHandler(std::shared_ptr<ExitGate> gate, ExitPorts ports);

  void exit_after_daemon_stop();
  void log_info(std::string_view message) const;

  std::shared_ptr<ExitGate> gate_;
  ExitPorts ports_;
  std::mutex stop_mutex_;
  std::condition_variable stop_over_changed_;
  bool stop_over_ = false;   // the stop's outcome is logged
  bool in_exit_ = false;     // the exit event runs: a stop that ends asks for no exit
};

}  // namespace vorn::desktop
