/*
 * Watches one spawned daemon child until it exits and turns its exit into statuses, a log entry
 * and, where due, a report. monitor_child polls under the supervisor's state lock and releases it
 * between polls and while it collects the last stderr output. An exit is published twice: at once
 * in a provisional form, then with its diagnosis. After each time without the lock it checks the
 * spawn generation again, so a monitor of an earlier child never touches a later one.
 */
#include "daemon/monitor.hpp"

#include <atomic>
#include <chrono>

#include "daemon/exit_status.hpp"
#include "daemon/failure.hpp"
#include "daemon/paths/pid_file.hpp"
#include "daemon/reports.hpp"
#include "daemon/supervisor.hpp"
#include "log/log.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{100};
// Upper bound of the wait for the stderr reader after the exit.
constexpr milliseconds kReaderWait{250};

#ifdef VORN_TEST_HOOKS
std::atomic<int> exit_query_fault{0};
#endif

// The child's wait status once it has exited, nothing while it runs. The status is
// read without waiting: `exited` has said the child is gone.
Result<std::optional<int>, platform::OsError> query_exit(platform::ChildProcess& child) {
#ifdef VORN_TEST_HOOKS
  if (const int fault = exit_query_fault.load(); fault != 0) return std::unexpected(platform::OsError{fault});
#endif
  const auto exited = child.exited();
  if (!exited) return std::unexpected(exited.error());
  if (!*exited) return std::optional<int>{};
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  return std::optional<int>{*status};
}

}  // namespace

#ifdef VORN_TEST_HOOKS
void set_child_exit_query_fault_for_tests(std::optional<int> error) { exit_query_fault.store(error.value_or(0)); }
#endif

// Takes the state by reference because the caller already holds the lock; storing and emitting
// under that one lock keeps the emitted statuses in the order of the stored ones.
void Supervisor::store_and_emit(SupervisorState& state, DaemonStatus status) {
  state.store_status(trail_, status);
  emit_status(status);
}

asio::awaitable<void> Supervisor::monitor_child(SupervisionApp app, std::uint32_t pid, std::uint64_t generation,
                                                std::shared_ptr<StderrCapture> capture,
                                                std::shared_ptr<ReaderCompletion> completion) {
  // This shared pointer keeps the supervisor alive across the suspensions below.
  const std::shared_ptr<Supervisor> supervisor = app.supervisor();
  if (!supervisor) co_return;
  const std::shared_ptr<Clock> clock = supervision_clock();

  int wait_status = 0;
  bool expected = false;
  while (true) {
    {
      auto state = supervisor->lock_state();
      // The child was replaced or taken away by someone else, so its end is no longer this
      // coroutine's to report.
      if (state->spawn_generation != generation || !state->child) co_return;
      const auto exit = query_exit(state->child->process);
      if (!exit) {
        log::warn(kLogTarget, "cannot check the vornd child: {}", exit.error().message());
        supervisor->store_and_emit(
            *state, failed_status("daemon.unavailable", "The background service could not be checked."));
        // A failed query is not retried: the failure is published and the monitoring ends.
        co_return;
      }
      if (*exit) {
        // The first status, at once: the exit is published before its diagnosis.
        wait_status = **exit;
        // Read before a new status is stored below, which would overwrite the only sign that the
        // stop was wanted.
        expected = state->status.state == DaemonState::stopped;
        paths::clean_pid_file_after_exit(supervisor->home(), pid);
        // A status that already has a code tells of a more specific failure and is kept.
        if (!state->status.code) {
          if (exit_code_of(wait_status) == 0) {
            supervisor->store_and_emit(*state, bare_status(DaemonState::stopped));
          } else {
            log::warn(kLogTarget, "vornd exited: ({}); collecting final diagnostics", exit_status_text(wait_status));
            supervisor->store_and_emit(*state, daemon_exited_status());
          }
        }
        break;
      }
    }
    // The inner block has ended, so the state lock is free while the coroutine sleeps.
    co_await clock->sleep(kPollInterval);
  }

  // The reader's last lines belong to the diagnosis, but never delay it for long.
  if (completion) co_await completion->wait_for(*clock, kReaderWait);
  const std::string captured = capture ? capture->text() : std::string();

  const std::int32_t code = exit_code_of(wait_status);
  if (code != 0) {
    // A non-zero code is no crash if the status was already stopped when the exit was seen, or if
    // the code itself stands for a requested termination; such an end is logged but not reported.
    if (expected || is_requested_termination(code)) {
      log::warn(kLogTarget,
                "vornd (pid {}) ended with code {} ({}) by an external or requested termination; not reported as a "
                "crash",
                pid, code, exit_code_hex(code));
    } else {
      report_daemon_exit(code, captured);
    }
  }

  auto state = supervisor->lock_state();
  // The lock was released during the diagnosis, and a new child may have been started since.
  // Generation, presence and pid must all still match before the child is dropped from the state.
  if (state->spawn_generation != generation || !state->child ||
      static_cast<std::uint32_t>(state->child->process.pid()) != pid) {
    co_return;
  }
  state->child.reset();
  // Only a status without a code or the general "daemon.exited" gives way to the diagnosis; any
  // other code was set for a reason of its own and stays.
  if (!state->status.code || *state->status.code == "daemon.exited") {
    DaemonStatus final_status = bare_status(DaemonState::stopped);
    if (code != 0) {
      // The classifier gets the exit status in parentheses, followed by ": " and the captured
      // stderr if there is any.
      std::string detail = "(" + exit_status_text(wait_status) + ")";
      if (!captured.empty()) detail += ": " + captured;
      final_status = classify_daemon_exit(detail);
    }
    log::info(kLogTarget, "{}", final_status_log_line(final_status));
    supervisor->store_and_emit(*state, std::move(final_status));
  }
}

}  // namespace vorn::desktop::daemon
