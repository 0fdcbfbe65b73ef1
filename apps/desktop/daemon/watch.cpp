/*
 * Looks for a daemon to attach to whenever no child process is tracked. Supervisor::watch wakes on
 * a fixed period and decides from the stored status whether a re-attach is due; reattach_run then
 * repeats passes with growing pauses, and Supervisor::reattach does a single adoption attempt.
 * Once a run yields a status, the session is synced to that daemon. The state lock is held only
 * for short reads and writes, never across a co_await, while the start gate is held for a whole
 * pass.
 */
#include <algorithm>
#include <atomic>
#include <chrono>

#include "daemon/session_sync.hpp"
#include "daemon/supervisor.hpp"
#include "log/log.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kWatchPeriod{2};
constexpr unsigned kBackOffCounterLimit = 16;
constexpr seconds kLongestBackOff{30};

// min(2^min(n, 16), 30) seconds.
seconds back_off(unsigned n) {
  // Gives 1, 2, 4, 8 and 16 seconds for n from 0 to 4; n = 5 would be 32 and is cut to 30.
  // Limiting n keeps the shift within the width of the type.
  return std::min(seconds(1LL << std::min(n, kBackOffCounterLimit)), kLongestBackOff);
}

// Holds `watcher_active` for one re-attach run and clears it however the run ends,
// a run dropped with its task included.
class ActiveRun {
 public:
  // The exchange sets the flag and returns its old value, so only the run that found it false
  // becomes the owner. A run that found it true must leave it set on destruction, since it belongs
  // to the other run.
  explicit ActiveRun(std::atomic<bool>& flag) : flag_(flag), owner_(!flag.exchange(true)) {}
  ~ActiveRun() {
    if (owner_) flag_.store(false);
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  [[nodiscard]] bool owner() const { return owner_; }

 private:
  std::atomic<bool>& flag_;
  bool owner_;
};

// The adopted daemon's thorough re-check on the blocking pool. The work is made
// outside the co_await expression, whose temporaries this compiler may destroy twice.
asio::awaitable<std::optional<Result<void, std::string>>> verify_on(asio::any_io_executor blocking,
                                                                   std::shared_ptr<AdoptedRuntime> adopted) {
  auto check = run_blocking(std::move(blocking), [adopted] { return adopted->verify(); });
  co_return co_await std::move(check);
}

// Passes until a daemon is found or the adopted one still verifies (its status),
// or a child is tracked or another run is under way (nothing). Each pass holds the
// start gate, so it never overlaps a start, restart or stop.
asio::awaitable<std::optional<DaemonStatus>> reattach_run(const SupervisionApp& app, Supervisor& supervisor,
                                                          Clock& clock) {
  const ActiveRun run(supervisor.watcher_active());
  if (!run.owner()) co_return std::nullopt;
  for (unsigned n = 0;; n = std::min(n + 1, kBackOffCounterLimit)) {
    {
      // Released at the end of this block, before the back-off sleep, so a start or stop need not
      // wait out the pause.
      const std::shared_ptr<void> gate = co_await supervisor.start_gate().lock();
      DaemonState seen = DaemonState::starting;
      std::optional<std::string> previous_url;
      std::shared_ptr<AdoptedRuntime> adopted;
      {
        auto state = supervisor.lock_state();
        // Checked again on every pass, because a start may have gone through while the gate was
        // free.
        if (state->child) co_return std::nullopt;
        seen = state->status.state;
        previous_url = state->status.base_url;
        if (seen == DaemonState::running) adopted = state->adopted;
      }
      if (adopted) {
        const auto verified = co_await verify_on(app.blocking, adopted);
        // Both parts are needed: the check must have run, and its result must be a success. A
        // check that could not run counts as failed here, unlike in watch.
        if (verified && *verified) co_return supervisor.status();
        supervisor.publish_status(bare_status(DaemonState::starting, previous_url));
      }
      if (auto found = co_await supervisor.reattach(app.blocking)) {
        // Read before set_status replaces it, for the comparison below.
        const DaemonStatus before = supervisor.status();
        DaemonStatus stored = supervisor.set_status(std::move(*found));
        if (stored.state == DaemonState::running) {
          log::info(kLogTarget, "reattached to the background service");
          supervisor.emit_status(stored);
          co_return stored;
        }
        // A refused daemon is published once, not on every pass.
        if (stored.state != before.state || stored.code != before.code) supervisor.emit_status(stored);
      } else if (seen == DaemonState::starting || seen == DaemonState::running) {
        // Only a state that promised a daemon is turned into stopped; a failed status stays as it
        // was, with its code.
        supervisor.publish_status(bare_status(DaemonState::stopped));
      }
    }
    co_await clock.sleep(back_off(n));
  }
}

}  // namespace

std::shared_ptr<Supervisor> SupervisionApp::supervisor() const {
  return objects != nullptr ? objects->get<Supervisor>() : nullptr;
}

asio::awaitable<std::optional<DaemonStatus>> Supervisor::reattach(asio::any_io_executor blocking) {
  if (lock_state()->child) co_return std::nullopt;
  const std::filesystem::path data_home = home();
  const std::shared_ptr<RuntimeDiscovery> discovery = discovery_;
  auto connect = run_blocking(std::move(blocking),
                              [discovery, data_home]() -> Result<std::shared_ptr<AdoptedRuntime>, std::string> {
                                if (!discovery) return fail(std::string("runtime unavailable"));
                                return discovery->adopt_runtime(data_home);
                              });
  auto adopted = co_await std::move(connect);
  // Three layers can be empty: the work did not run, the adoption returned an error, or it
  // returned a null handle. Each drops the formerly adopted runtime.
  if (!adopted || !*adopted || !**adopted) {
    lock_state()->adopted.reset();
    co_return std::nullopt;
  }
  const std::shared_ptr<AdoptedRuntime> handle = std::move(**adopted);
  DaemonStatus status;
  status.state = DaemonState::running;
  status.version = handle->version();
  status.base_url = handle->base_url();
  status.pid = handle->pid();
  {
    auto state = lock_state();
    // The epoch moves on a first adoption or a new generation only; adopting the same generation
    // again leaves it unchanged.
    if (!state->adopted || state->adopted->generation() != handle->generation()) state->bump_credential_epoch();
    state->adopted = handle;
  }
  co_return status;
}

asio::awaitable<void> Supervisor::watch(SupervisionApp app) {
  const std::shared_ptr<Clock> clock = supervision_clock();
  while (true) {
    co_await clock->sleep(kWatchPeriod);
    // Looked up on every tick and held only for that tick, so the watcher does not keep the
    // Supervisor alive while it sleeps.
    const std::shared_ptr<Supervisor> supervisor = app.supervisor();
    if (!supervisor) continue;
    bool run = false;
    std::shared_ptr<AdoptedRuntime> adopted;
    {
      auto state = supervisor->lock_state();
      const DaemonStatus& status = state->status;
      if (state->child) {
        continue;
      }
      // A starting status leads to no action, nor does a running one that is managed.
      if (status.state == DaemonState::stopped || status.state == DaemonState::failed) {
        run = true;
      } else if (status.state == DaemonState::running && !status.managed) {
        adopted = state->adopted;
      }
    }
    if (adopted) {
      const auto verified = co_await verify_on(app.blocking, adopted);
      // Only a check that ran and failed starts a re-attach; when the work could not run, the next
      // tick tries again.
      run = verified && !*verified;
    }
    if (!run) continue;
    // An empty result means a child is tracked or another run is active, so there is nothing to
    // sync.
    if (auto status = co_await reattach_run(app, *supervisor, *clock)) {
      co_await sync_session_to_daemon(app, std::move(*status));
    }
  }
}

}  // namespace vorn::desktop::daemon
