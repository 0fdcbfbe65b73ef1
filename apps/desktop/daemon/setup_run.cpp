/*
 * Starts the payload's program in its set-up mode, polls it until it exits, and turns the way it
 * ended into a start result. The coroutine holds the child in a SetupChild, so each return and a
 * dropped coroutine frame pass through the same kill and reap. Only exit code 0 followed by a
 * successful manifest read counts as success. Three other codes become runtime check failures, and
 * the remaining endings become plain text errors.
 */
#include "daemon/setup_run.hpp"

#include <sys/wait.h>

#include <atomic>
#include <optional>

#include "daemon/clock.hpp"
#include "daemon/reports.hpp"
#include "daemon/runtime_checks.hpp"
#include "daemon/status.hpp"
#include "log/log.hpp"
#include "platform/child_process.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSetupUnavailable = "runtime setup unavailable";
constexpr std::string_view kSetupRefused = "runtime setup refused";
constexpr std::string_view kSetupTimedOut = "runtime setup timed out";

#ifdef VORN_TEST_HOOKS
std::atomic<SetupRunObserver*> observer{nullptr};
std::atomic<bool> fail_spawns{false};
#endif

// The runtime check code of a set-up exit code with a meaning of its own.
std::optional<std::string_view> setup_exit_code(int code) {
  switch (code) {
    case 6:
      return "runtime.home_registered_elsewhere";
    case 7:
      return "runtime.home_repair_denied";
    case 8:
      return "runtime.home_repair_failed";
    default:
      return std::nullopt;
  }
}

Result<platform::ChildProcess, platform::OsError> spawn_setup(const InstalledRuntime& runtime,
                                                              const std::filesystem::path& data_home) {
#ifdef VORN_TEST_HOOKS
  if (fail_spawns) return std::unexpected(platform::OsError{ENOEXEC});
#endif
  auto child = platform::ChildProcess::spawn_quiet(daemon_program_path(runtime).native(), setup_arguments(data_home));
#ifdef VORN_TEST_HOOKS
  if (child && observer) observer.load()->spawned(child->pid());
#endif
  return child;
}

Result<bool, platform::OsError> has_exited(const platform::ChildProcess& child) {
#ifdef VORN_TEST_HOOKS
  if (observer) observer.load()->queried();
#endif
  return child.exited();
}

// The set-up child of one run, killed and reaped when its owner goes unless it was
// reaped before. A kill after the reap reaches no process: the handle names the
// reaped child alone.
class SetupChild {
 public:
  explicit SetupChild(platform::ChildProcess child) : child_(std::move(child)) {}
  SetupChild(const SetupChild&) = delete;
  SetupChild& operator=(const SetupChild&) = delete;
  ~SetupChild() { end(); }

  [[nodiscard]] platform::ChildProcess& process() { return child_; }
  // Kills before waiting, since the wait would otherwise last as long as the set-up does. It may
  // run twice, once on an early return and again in the destructor, so both results are ignored.
  void end() {
    (void)child_.kill();
    (void)child_.wait();
  }

 private:
  platform::ChildProcess child_;
};

// Called once the child is known to have exited, so the wait here collects the status without
// holding up the executor.
StartResult<void> outcome_of_exit(const InstalledRuntime& runtime, platform::ChildProcess& child) {
  const auto status = child.wait();
  // A child ended by a signal has no exit code; WEXITSTATUS has meaning only after WIFEXITED
  // holds.
  if (!status || !WIFEXITED(*status)) return std::unexpected(StartError::other(std::string(kSetupRefused)));
  const int code = WEXITSTATUS(*status);
  if (code == 0) {
    // The set-up's own word is not enough: the manifest is read again, and a failure there fails
    // the start despite the exit code 0.
    if (auto rechecked = read_payload_manifest(runtime); !rechecked) {
      return std::unexpected(runtime_check_step(kSignedRecheckStep, rechecked.error()));
    }
    return {};
  }
  // Exit code 7, for example, is logged, reported and returned as "runtime.home_repair_denied",
  // while 9 has no entry and ends as the general refusal below.
  if (const auto check = setup_exit_code(code)) {
    log::error(kLogTarget, "{}: runtime setup refused (exit code {})", *check, code);
    report_runtime_check_failure(*check);
    return std::unexpected(StartError::runtime(std::string(*check), std::nullopt));
  }
  return std::unexpected(StartError::other(std::string(kSetupRefused)));
}

}  // namespace

std::vector<std::string> setup_arguments(const std::filesystem::path& data_home) {
  return {"--runtime-setup", "--lifecycle", "desktop", "--home", data_home.native()};
}

// The reference parameters are used after suspensions, so the caller must keep all three alive
// until the result is in, as it does by awaiting the call in place.
asio::awaitable<StartResult<void>> run_runtime_setup(const InstalledRuntime& runtime,
                                                     const std::filesystem::path& data_home, OneShotSignal& abandon) {
  auto spawned = spawn_setup(runtime, data_home);
  if (!spawned) co_return std::unexpected(StartError::other(std::string(kSetupUnavailable)));
  SetupChild child(std::move(*spawned));
  const auto clock = supervision_clock();
  const auto deadline = clock->now() + kSetupDeadline;
  for (;;) {
    const auto exited = has_exited(child.process());
    if (!exited) {
      child.end();
      co_return std::unexpected(StartError::other(std::string(kSetupRefused)));
    }
    // Looked at before the deadline, so a child that finished during the last pause is judged by
    // its exit code and not as timed out.
    if (*exited) co_return outcome_of_exit(runtime, child.process());
    if (clock->now() >= deadline) {
      child.end();
      co_return std::unexpected(StartError::other(std::string(kSetupTimedOut)));
    }
    auto pause = abandon.wait_for(*clock, kSetupPoll);
    // The pause doubles as the wait for the exit signal: true means it was raised, false means 20
    // ms passed and the child is queried again.
    if (co_await std::move(pause)) {
      child.end();
      co_return std::unexpected(StartError::other(std::string(kProgramExiting)));
    }
  }
}

#ifdef VORN_TEST_HOOKS
void observe_setup_runs(SetupRunObserver* watcher) { observer = watcher; }
void fail_setup_spawns(bool fail) { fail_spawns = fail; }
#endif

}  // namespace vorn::desktop::daemon
