/*
 * Brings a daemon to a published status by the cheapest route that works. Supervisor::start first
 * tries to reattach, then probes the candidate address, then waits for a child it already tracks,
 * and only then makes a fresh start. That last route checks the runtime, builds the command,
 * checks again, runs the set-up, spawns and waits for health. start_daemon_then_sync wraps the
 * whole in the start gate and passes the status on to the session sync.
 */
#include "daemon/start.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "daemon/failure.hpp"
#include "daemon/paths/pid_file.hpp"
#include "daemon/runtime_check_rules.hpp"
#include "daemon/runtime_checks.hpp"
#include "daemon/session_sync.hpp"
#include "daemon/setup_run.hpp"
#include "daemon/supervisor.hpp"
#include "log/log.hpp"
#include "settings/store.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Where a fresh start got to: its child's base URL and the health wait's status.
struct Reached {
  std::string base_url;
  DaemonStatus status;
};

// The runtime check task on the blocking pool.
asio::awaitable<StartResult<InstalledRuntime>> check_runtime(const SupervisionApp& app, fs::path resources,
                                                            std::string version) {
  // The strings are moved into the closure, so the work on the other thread owns its inputs.
  auto work = [resources = std::move(resources), version = std::move(version)] {
    return protect_install_folder(resources, version);
  };
  auto joined = co_await run_blocking(app.blocking, std::move(work));
  // Two layers of failure: an empty `joined` means the pool delivered no result, while the value
  // inside carries the check's own success or error.
  if (!joined) co_return fail(StartError::other("runtime verification failed"));
  co_return std::move(*joined);
}

// The steps of a fresh start from the runtime check to the health wait; what they
// hold is released when this returns.
asio::awaitable<StartResult<Reached>> fresh_start(Supervisor& supervisor, const SupervisionApp& app,
                                                  std::uint16_t port) {
  std::string base_url = origin_url(paths::kDefaultHost, port);
  // Starts as an error, so an app without a resolver fails in the same way as one whose resolver
  // fails.
  Result<fs::path, std::string> resolved = fail(std::string("no path resolver"));
  if (app.resource_folder) resolved = app.resource_folder();
  if (!resolved) co_return fail(StartError::other("runtime resources unavailable"));
  const fs::path resources(strip_verbatim_prefix(resolved->native()));
  const std::string version = app.version;
  // An exit asked for meanwhile ends the start between its steps and in its waits.
  const auto exiting = [&supervisor] { return supervisor.starts_abandoned().signalled(); };
  const auto given_up = [] { return fail(StartError::other(std::string(kProgramExiting))); };
  auto checked = co_await check_runtime(app, resources, version);
  if (!checked) co_return fail(std::move(checked.error()));
  if (exiting()) co_return given_up();
  const InstalledRuntime runtime = std::move(*checked);

  const fs::path data_home = supervisor.home();
  log::info(kLogTarget, "starting vornd via {} (home {}, app version {})", "sidecar", data_home.string(), version);
  const auto store = app.objects != nullptr ? app.objects->get<settings::SettingsStore>() : nullptr;
  auto command = daemon_command(daemon_program_path(runtime), data_home, port, version,
                                daemon_crash_env(builtin_daemon_dsn(), store.get()));
  if (!command) co_return fail(std::move(command.error()));
  // The re-check hashes the payload again: blocking work, kept off the runtime's threads.
  auto pre_spawn = [&runtime, &data_home] { return run_pre_spawn_checks(runtime, data_home); };
  auto passed = co_await run_blocking(app.blocking, std::move(pre_spawn));
  if (!passed) co_return fail(StartError::other("runtime verification failed"));
  if (!*passed) co_return fail(std::move(passed->error()));
  if (exiting()) co_return given_up();
  // Gets the signal itself and not just a check afterwards, so an exit cuts the set-up's waiting
  // short. It must succeed before the daemon is spawned on the same home.
  auto set_up = co_await run_runtime_setup(runtime, data_home, supervisor.starts_abandoned());
  if (!set_up) co_return fail(std::move(set_up.error()));
  if (exiting()) co_return given_up();

  if (auto spawned = supervisor.spawn_child(app, *command, base_url); !spawned) {
    co_return fail(std::move(spawned.error()));
  }
  DaemonStatus status = co_await supervisor.wait_healthy(app, base_url);
  // The wait's status is passed on whatever it says; a start that got as far as spawning counts as
  // reached, and finish_start takes it from there.
  co_return Reached{std::move(base_url), std::move(status)};
}

}  // namespace

asio::awaitable<DaemonStatus> Supervisor::start(SupervisionApp app) {
  // Once the program exits nothing new is started; the stop ends what is tracked.
  if (starts_abandoned_.signalled()) co_return status();
  if (auto attached = co_await reattach(app.blocking)) co_return publish_status(std::move(*attached));

  const std::uint16_t port = daemon_port_from_environment();
  std::string candidate = candidate_base_url(home(), port);
  // Read in one statement so the state lock is released before the next suspension. The answer is
  // kept from before the probe and used only if the probe finds nothing.
  const bool tracked = lock_state()->child.has_value();
  DaemonStatus starting;
  starting.base_url = candidate;
  // Published before the probe, so the candidate address is in the status while the start is still
  // under way.
  publish_status(std::move(starting));

  // A daemon already answering at this address is taken as it is, and no child is spawned.
  if (const auto health = co_await probe_health_blocking(app.blocking, candidate)) {
    co_return publish_status(status_from_health(candidate, *health));
  }
  // A tracked child that does not answer yet is given time to become healthy, since a second one
  // would compete for the same port and home.
  if (tracked) {
    DaemonStatus awaited = co_await wait_healthy(app, candidate);
    co_return co_await finish_start(app, std::move(candidate), std::move(awaited));
  }

  auto reached = co_await fresh_start(*this, app, port);
  if (!reached) {
    // Only errors of the free-text kind are logged here; either kind becomes the published failure
    // status.
    if (const StartError::Other* other = reached.error().as_other()) {
      log::warn(kLogTarget, "vornd could not be started: {}", other->text);
    }
    co_return publish_status(start_failure_status(reached.error()));
  }
  Reached done = std::move(*reached);
  co_return co_await finish_start(app, std::move(done.base_url), std::move(done.status));
}

asio::awaitable<void> start_daemon_then_sync(SupervisionApp app) {
  const std::shared_ptr<Supervisor> supervisor = app.supervisor();
  if (!supervisor) {
    log::error(kLogTarget, "the Supervisor is not registered");
    std::abort();
  }
  DaemonStatus status;
  {
    const std::shared_ptr<void> gate = co_await supervisor->start_gate().lock();
    status = co_await supervisor->start(app);
  }
  co_await sync_session_to_daemon(app, std::move(status));
}

}  // namespace vorn::desktop::daemon
