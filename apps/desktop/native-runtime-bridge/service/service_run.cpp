/*
 * Runs the daemon under the system's service manager: begins the run, reports its states and
 * passes on stop requests. begin_runtime_service checks the registration, then starts a dispatcher
 * thread for service_main and waits until the phase leaves Starting. The two sides share one
 * ServiceRun, with its state under a lock and a condition variable for changes; a process-wide
 * slot holds the current run. After a successful begin the daemon calls report_running, polls
 * should_stop and ends with close, which lets service_main return and joins the thread.
 */
#include "service/service_run.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "common/named_lock.hpp"
#include "platform/known_folders.hpp"
#include "platform/service_control.hpp"
#include "protection/held_folder.hpp"
#include "records/path_equality.hpp"
#include "registration/registration_bridge.hpp"

namespace vorn::service {

using platform::ServiceCurrentState;
using runtime::ErrorKind;

enum class ServicePhase : std::uint8_t { Starting, Started, Failed };

// Read and changed under ServiceRun's lock. A stop request is not cleared again, and `finished` is
// what lets service_main return.
struct ServiceState {
  std::optional<platform::ServiceStatusHandle> status_handle;
  std::uint32_t checkpoint = 0;
  ServicePhase phase = ServicePhase::Starting;
  bool stop_requested = false;
  bool finished = false;
};

// Owned jointly by the slot, the dispatcher thread and the control handler, so it lives until the
// last of them lets go. The spec is const and can be read without the lock.
struct ServiceRun {
  explicit ServiceRun(ServiceSpec s) : spec(std::move(s)) {}
  const ServiceSpec spec;
  NamedLock<ServiceState> state{"service state"};
  std::condition_variable changed;  // every change of phase or finished, and every stop request
};

namespace {

constexpr std::uint32_t kWaitHintMs = 120000;

IoError service_unavailable() { return IoError(ErrorKind::Other, std::string(kServiceUnavailable)); }

NamedLock<std::optional<RuntimeService>>& service_slot() {
  static NamedLock<std::optional<RuntimeService>> slot("runtime service slot");
  return slot;
}

// A new reference to the run in the slot.
IoResult<std::shared_ptr<ServiceRun>> current_run() {
  // The slot is locked just long enough to copy the pointer. Callers take the state lock
  // afterwards, so the two locks are not held together.
  auto slot = service_slot().lock();
  if (!slot || !**slot) return std::unexpected(service_unavailable());
  return (**slot)->run;
}

// Reports `state` with the checkpoint of its kind: counted up for the pending
// states, 0 for running and stopped. The caller holds the state lock and a handle.
bool report(ServiceState& state, ServiceCurrentState current, std::uint32_t exit_code = 0) {
  const bool pending = current == ServiceCurrentState::start_pending || current == ServiceCurrentState::stop_pending;
  if (pending) {
    // Two pending reports in a row give 1 and 2. At the largest value the count stays put, as
    // wrapping to 0 would look like no progress.
    state.checkpoint += state.checkpoint < std::numeric_limits<std::uint32_t>::max() ? 1 : 0;
  } else {
    state.checkpoint = 0;
  }
  platform::ServiceStatus status;
  status.current_state = current;
  // Stop and shutdown are offered while running and withdrawn in the other states.
  status.controls_accepted = current == ServiceCurrentState::running ? platform::kServiceAcceptStopAndShutdown : 0;
  status.exit_code = exit_code;
  status.checkpoint = state.checkpoint;
  status.wait_hint_ms = pending ? kWaitHintMs : 0;
  return platform::set_service_status(*state.status_handle, status);
}

// Ends a run that failed: stopped with exit code 1 when the manager has a handle
// to hear it, then Failed and finished.
void report_service_failed(ServiceRun& run) {
  auto state = run.state.lock();
  if (!state) return;
  if ((*state)->status_handle) (void)report(**state, ServiceCurrentState::stopped, 1);
  (*state)->phase = ServicePhase::Failed;
  (*state)->finished = true;
  run.changed.notify_all();
}

void service_control_handler(ServiceRun& run, std::uint32_t control) {
  if (control != platform::kServiceControlStop && control != platform::kServiceControlShutdown) return;
  auto state = run.state.lock();
  // A control that arrives after the end is dropped, so stop_pending cannot follow stopped.
  if (!state || (*state)->finished || !(*state)->status_handle) return;
  (*state)->stop_requested = true;
  (void)report(**state, ServiceCurrentState::stop_pending);
  run.changed.notify_all();
}

void service_main(std::vector<std::string> args) {
  auto found = current_run();
  // Without a run in the slot there is no state to mark and no handle to report through.
  if (!found) return;
  const std::shared_ptr<ServiceRun> run = std::move(*found);
  const auto name = service_name_for(run->spec);
  // The manager names the unit the process runs in: it must be this home's.
  if (!name || args.empty() || args.front() != *name) return report_service_failed(*run);
  // The handler holds its own reference to the run, so a late control still finds a live object.
  const auto handle = platform::register_service_control_handler(
      *name, [run](std::uint32_t control) { service_control_handler(*run, control); });
  if (!handle) return report_service_failed(*run);
  bool reported = false;
  if (auto state = run->state.lock()) {
    (*state)->status_handle = *handle;
    // Reported ahead of the account and unit checks, so the manager knows of the start and a
    // failed check can reach it through the handle.
    reported = report(**state, ServiceCurrentState::start_pending);
  }
  if (!reported || !check_service_account()) return report_service_failed(*run);
  const auto check = validate_runtime_service(run->spec);
  if (check && *check == ServiceCheck::Ready) {
    auto state = run->state.lock();
    // Still start_pending, now with a higher checkpoint: running is left to report_running, when
    // the daemon says so.
    if (state && report(**state, ServiceCurrentState::start_pending)) {
      (*state)->phase = ServicePhase::Started;
      run->changed.notify_all();
      // Waiting releases the state lock, so the control handler, report_running and close can take
      // it. The thread stays here until `finished` is set.
      state->wait(run->changed, [&] { return (*state)->finished; });
      return;
    }
  }
  // The state lock taken above has been released with its block; report_service_failed takes it
  // itself.
  report_service_failed(*run);
}

// Body of "vorn-runtime-scm". Whatever ends the dispatcher, a run that never left
// Starting is failed, so begin never waits for a start that cannot come.
void run_service_dispatcher(const std::shared_ptr<ServiceRun>& run) {
  if (const auto name = service_name_for(run->spec)) (void)platform::run_service_dispatcher(*name, &service_main);
  auto state = run->state.lock();
  if (!state || (*state)->phase != ServicePhase::Starting) return;
  (*state)->phase = ServicePhase::Failed;
  (*state)->finished = true;
  run->changed.notify_all();
}

// Takes the run out of the slot; none when the slot is poisoned or empty.
std::optional<RuntimeService> take_run() {
  auto slot = service_slot().lock();
  if (!slot) return std::nullopt;
  // The run is handed out and the slot unlocked before anyone joins the thread, because
  // service_main may be waiting for the slot in current_run. Of two callers, one gets the run.
  return std::exchange(**slot, std::nullopt);
}

IoResult<void> service_control_thread(ServiceSpec spec) {
  VORN_TRY(service_name_for(spec));
  VORN_TRY_VOID(check_service_account());
  std::shared_ptr<ServiceRun> run;
  {
    // Held until the slot is filled: the new thread can reach current_run at once, and there it
    // waits for this lock instead of finding an empty slot.
    auto slot = service_slot().lock();
    // A second run in the same process is refused while the first is in the slot.
    if (!slot || **slot) return std::unexpected(service_unavailable());
    run = std::make_shared<ServiceRun>(std::move(spec));
    auto thread = platform::start_joinable_thread("vorn-runtime-scm", [run] { run_service_dispatcher(run); });
    if (!thread) return std::unexpected(service_unavailable());
    **slot = RuntimeService{run, std::move(*thread)};
  }
  bool started = false;
  if (auto state = run->state.lock()) {
    state->wait(run->changed, [&] { return (*state)->phase != ServicePhase::Starting; });
    started = (*state)->phase == ServicePhase::Started;
  }
  if (started) return {};
  // Releasing the taken run joins its dispatcher.
  (void)take_run();
  return std::unexpected(service_unavailable());
}

// Both having no parent counts as the same folder.
bool same_parent(const std::string& a, const std::string& b) {
  const std::filesystem::path pa(a);
  const std::filesystem::path pb(b);
  // "/opt/vorn/vornd" and "/opt/vorn/manifest" share "/opt/vorn"; two bare file names also match,
  // while a bare name and a path do not.
  if (!pa.has_parent_path() || !pb.has_parent_path()) return pa.has_parent_path() == pb.has_parent_path();
  return records::same_path(pa.parent_path().string(), pb.parent_path().string());
}

}  // namespace

bool is_administrator_account(const platform::ProcessCredentials& credentials) {
  // A non-zero user id is not enough: group 0, or a single effective or permitted capability, also
  // makes the account an administrator.
  const auto zero = [](std::uint32_t id) { return id == 0; };
  return std::ranges::any_of(credentials.uids, zero) || std::ranges::any_of(credentials.gids, zero) ||
         std::ranges::any_of(credentials.groups, zero) || credentials.effective_capabilities != 0 ||
         credentials.permitted_capabilities != 0;
}

IoResult<void> check_service_account() {
  const auto credentials = platform::current_process_credentials();
  // Credentials that cannot be read refuse the start, with another error than an administrator
  // account gets.
  if (!credentials) return std::unexpected(service_unavailable());
  if (is_administrator_account(*credentials)) {
    return std::unexpected(IoError(ErrorKind::PermissionDenied, std::string(kServiceAccountAdministrator)));
  }
  return {};
}

IoResult<void> begin_runtime_service(std::string_view home) {
  const protection::HeldFolder local = VORN_TRY(protection::open_protected(home, "local", false));
  records::RuntimeDescriptor descriptor;
  {
    auto registration = VORN_TRY(registration::read_registration(local));
    if (!registration) return std::unexpected(registration::registration_unavailable());
    descriptor = std::move(registration->descriptor);
  }  // the raw text is wiped here
  const auto executable = platform::running_executable();
  if (!executable) return std::unexpected(IoError(ErrorKind::NotFound, "running executable unavailable"));
  // The home must be the registered text exactly, the lifecycle persistent, and the running
  // program in the folder of the registered manifest.
  if (descriptor.home != home || descriptor.lifecycle != records::Lifecycle::persistent ||
      !same_parent(executable->string(), descriptor.manifest_path)) {
    return std::unexpected(registration::registration_unavailable());
  }
  const std::string& id = descriptor.install_id;
  // The running program becomes the daemon path, so service_main later requires the unit's
  // ExecStart to name it. The id's form is checked by service_name_for.
  return service_control_thread(
      ServiceSpec{id, std::string(home), executable->string(), std::string(kServiceNamePrefix) + id});
}

IoResult<void> RuntimeService::report_running() {
  const auto run = VORN_TRY(current_run());
  auto state = run->state.lock();
  if (!state || (*state)->phase != ServicePhase::Started || (*state)->finished) {
    return std::unexpected(service_unavailable());
  }
  // Reporting running now would take back the stop_pending already sent, so the call succeeds
  // without a report; should_stop then tells the daemon to end.
  if ((*state)->stop_requested) return {};
  if (!(*state)->status_handle || !report(**state, ServiceCurrentState::running)) {
    return std::unexpected(service_unavailable());
  }
  return {};
}

IoResult<bool> RuntimeService::should_stop() {
  const auto run = VORN_TRY(current_run());
  auto state = run->state.lock();
  if (!state || (*state)->phase != ServicePhase::Started) return std::unexpected(service_unavailable());
  return (*state)->stop_requested;
}

IoResult<void> RuntimeService::close() {
  // The slot is emptied first: a second close, or a later report_running or should_stop, finds no
  // run and fails.
  auto taken = take_run();
  if (!taken) return std::unexpected(service_unavailable());
  bool reported = true;
  {
    auto state = taken->run->state.lock();
    if (!state) {
      reported = false;
    } else if (!(*state)->finished) {
      // `finished` is set below even when this report fails, or the join would wait for a thread
      // that has no reason to return.
      reported = (*state)->status_handle && report(**state, ServiceCurrentState::stopped);
      (*state)->finished = true;
      taken->run->changed.notify_all();
    }
  }
  // Joined after the state lock is released, since service_main must take it again to leave its
  // wait. A failed report is returned after that, when the thread has ended.
  taken->dispatcher.join();
  if (!reported) return std::unexpected(service_unavailable());
  return {};
}

}  // namespace vorn::service
