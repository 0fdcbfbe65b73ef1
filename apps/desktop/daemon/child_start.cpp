/*
 * Spawns a daemon child and follows it until it answers its health check. spawn_child records the
 * process under the state lock and hands its pipes to reader threads and its end to a monitor
 * task. wait_healthy then polls until an answer, a death, the deadline or the abandonment signal,
 * and finish_start publishes the outcome. A status still starting and slow gets a detached task
 * that keeps probing; it compares the spawn generation before it stores anything, so it leaves a
 * later child's status alone.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "daemon/clock.hpp"
#include "daemon/failure.hpp"
#include "daemon/spawner.hpp"
#include "daemon/supervisor.hpp"
#include "log/log.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The window is checked between probes, so a wait can overrun it by the length of one probe.
constexpr seconds kHealthWindow{20};
constexpr milliseconds kHealthProbeInterval{250};
constexpr milliseconds kSlowStartInterval{1000};

constexpr std::string_view kExitedBeforeHealth = "before answering its health check";

// Takes state the caller has locked. A new generation, another state or a cleared slow flag each
// mean that someone else has settled the status since.
bool still_slow(const SupervisorState& state, std::uint64_t generation) {
  return state.spawn_generation == generation && state.status.state == DaemonState::starting && state.status.slow;
}

}  // namespace

// Flattens two kinds of absence into one: no result from run_blocking and no answer from the
// daemon both give nothing. The callable may hold base_url by reference because the parameter
// lives in this coroutine's frame until the await ends.
asio::awaitable<std::optional<Health>> Supervisor::probe_health_blocking(asio::any_io_executor blocking,
                                                                       std::string base_url) const {
  // A named callable: a temporary in the awaited expression is destroyed twice by this compiler.
  auto work = [this, &base_url] { return probe_health(base_url); };
  std::optional<std::optional<Health>> answer = co_await run_blocking(std::move(blocking), std::move(work));
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

// No tracked child and an exit query without a result both count as not alive.
bool Supervisor::child_alive() {
  auto state = lock_state();
  if (!state->child) return false;
  const auto exited = state->child->process.exited();
  return exited && !*exited;
}

// The lock is held from the check for an existing child until the new one is stored, so two starts
// at once cannot both spawn.
StartResult<std::uint64_t> Supervisor::spawn_child(const SupervisionApp& app, const DaemonCommand& command,
                                                   std::string base_url) {
  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
  auto capture = std::make_shared<StderrCapture>();
  std::shared_ptr<ReaderCompletion> completion;
  {
    auto state = lock_state();
    if (state->child) return fail(StartError::other("a supervised daemon still exists; restart it first"));
    auto spawned = spawn_daemon(command);
    if (!spawned) return fail(StartError::other("spawn vornd: " + spawned.error().message()));
    pid = static_cast<std::uint32_t>(spawned->process.pid());
    if (spawned->job_error) {
      log::warn(kLogTarget, "could not tie vornd {} to the app's job object: {}", pid, spawned->job_error->message());
    }
    (void)spawn_pipe_thread(std::move(spawned->stdout_pipe), capture, false);
    // Only the standard-error completion is kept: the monitor gets it along with the capture.
    completion = spawn_pipe_thread(std::move(spawned->stderr_pipe), capture, true);
    state->child = TrackedChild{std::move(spawned->process), std::move(base_url)};
    // Raised in the same locked section that stores the child, so the number and the child change
    // together.
    generation = ++state->spawn_generation;
  }
  asio::co_spawn(app.tasks, monitor_child(app, pid, generation, capture, completion), asio::detached);
  return generation;
}

// Each round probes first and judges afterwards, so an answer that arrives in the last round still
// wins over the deadline.
asio::awaitable<DaemonStatus> Supervisor::wait_healthy(SupervisionApp app, std::string base_url) {
  const std::shared_ptr<Clock> clock = supervision_clock();
  const SupervisionTime deadline = clock->now() + kHealthWindow;
  for (;;) {
    const auto health = co_await probe_health_blocking(app.blocking, base_url);
    // Read after the probe: an answer counts only while the tracked child lives, since another
    // process could be answering on the same address.
    const bool alive = child_alive();
    if (health && alive) co_return status_from_health(base_url, *health);
    if (!alive) {
      if (!health) {
        // A failed status already stored may carry a more exact diagnosis than the general one
        // below, so it is returned unchanged.
        auto state = lock_state();
        if (state->status.state == DaemonState::failed) co_return state->status;
      }
      log::warn(kLogTarget, "vornd exited: {}", kExitedBeforeHealth);
      co_return daemon_exited_status();
    }
    if (clock->now() >= deadline) {
      log::warn(kLogTarget, "vornd did not answer {}/v1/health within {}s; still starting", base_url,
                kHealthWindow.count());
      DaemonStatus starting;
      starting.base_url = base_url;
      starting.slow = true;
      co_return starting;
    }
    // The pause is also the way out: true means that starts were abandoned, and the status
    // returned then does not get the slow mark that asks for a follow-up.
    auto pause = starts_abandoned_.wait_for(*clock, kHealthProbeInterval);
    if (co_await std::move(pause)) {
      // The child stays tracked: the exit's stop ends it.
      log::info(kLogTarget, "health wait for vornd given up: {}", kProgramExiting);
      DaemonStatus starting;
      starting.base_url = base_url;
      co_return starting;
    }
  }
}

asio::awaitable<DaemonStatus> Supervisor::finish_start(SupervisionApp app, std::string base_url,
                                                       DaemonStatus status) {
  const auto supervisor = app.supervisor();
  DaemonStatus published = supervisor->publish_status(std::move(status));
  // Decides on what publish_status returned, which need not be the status passed in.
  if (published.state != DaemonState::starting || !published.slow) co_return published;
  const std::uint64_t generation = supervisor->lock_state()->spawn_generation;
  asio::co_spawn(app.tasks, finish_slow_start(app, std::move(base_url), generation), asio::detached);
  co_return published;
}

// Has no deadline of its own: it ends when starts are abandoned, the status is no longer this slow
// start, the child is gone or an answer came.
asio::awaitable<void> Supervisor::finish_slow_start(SupervisionApp app, std::string base_url,
                                                    std::uint64_t generation) {
  const auto supervisor = app.supervisor();
  const std::shared_ptr<Clock> clock = supervision_clock();
  for (;;) {
    auto pause = supervisor->starts_abandoned().wait_for(*clock, kSlowStartInterval);
    if (co_await std::move(pause)) co_return;
    const bool slow = still_slow(*supervisor->lock_state(), generation);
    if (!slow || !supervisor->child_alive()) co_return;
    const auto health = co_await supervisor->probe_health_blocking(app.blocking, base_url);
    if (!health) continue;
    DaemonStatus running = supervisor->status_from_health(base_url, *health);
    {
      auto state = supervisor->lock_state();
      // Tested again because the probe ran without the lock; a restart or a failure published
      // meanwhile would otherwise be overwritten.
      if (!still_slow(*state, generation)) co_return;
      log::info(kLogTarget, "daemon status after a slow start: {}", status_record_text(running));
      state->store_status(supervisor->trail_, running);
    }
    // Emitted once the block above has released the state lock.
    supervisor->emit_status(running);
    co_return;
  }
}

}  // namespace vorn::desktop::daemon
