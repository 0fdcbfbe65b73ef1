#pragma once

// The Supervisor: the one object that holds what this program knows of its daemon
// (the data home it serves, the child it spawned or the daemon it adopted, the
// status published last and the two counters that tell a replaced daemon), the
// one road by which a new status becomes current (trust check, log line, daemon
// trail, credential epoch, then the daemon:status event), and the checked
// connections every daemon call takes.
//
// Locks, in this order: the start gate (held across whole start, stop, restart and
// folder-change operations), then "supervisor state" (never across a suspension),
// inside which "home" may be read and "daemon trail" taken. Emitting an event takes
// neither and never waits for the main thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "daemon/adopted.hpp"
#include "daemon/child_output.hpp"
#include "daemon/clock.hpp"
#include "daemon/daemon_command.hpp"
#include "daemon/health.hpp"
#include "daemon/loopback_client.hpp"
#include "daemon/paths/data_home.hpp"
#include "daemon/start_error.hpp"
#include "daemon/status.hpp"
#include "daemon/stop.hpp"
#include "daemon/tasks.hpp"
#include "daemon/trail.hpp"
#include "framework/async_mutex.hpp"
#include "platform/child_process.hpp"
#include "platform/lock_ranks.hpp"

namespace vorn::desktop::daemon {

// The credential epoch's ceiling, 2^53 - 1: the largest whole number a page reads exactly.
inline constexpr std::uint64_t kEpochCeiling = 9007199254740991ULL;
inline constexpr std::uint16_t kDefaultPort = 27100;

inline constexpr std::string_view kConnectionChanged = "daemon connection changed; retry after the daemon reconnects";

// The daemon process this program spawned, and the base URL it was told to serve.
struct TrackedChild {
  platform::ChildProcess process;
  std::string base_url;  // "http://127.0.0.1:" and the port
};

// Only ever touched under "supervisor state".
struct SupervisorState {
  std::optional<TrackedChild> child;
  DaemonStatus status;  // the initial status: starting, nothing else
  std::shared_ptr<AdoptedRuntime> adopted;
  std::uint64_t spawn_generation = 0;
  std::uint64_t credential_epoch = 0;

  // The one writer of `status`: records it in the trail and applies the epoch rule
  // (unchanged only for a running status naming the same base URL, pid and
  // managed flag as the current one). Does not emit.
  void store_status(DaemonTrail& trail, DaemonStatus next);
  // One step of the epoch, held at the ceiling.
  void bump_credential_epoch();
};

// What a daemon call needs and what it is compared against after the call.
struct DaemonConnection {
  std::string base_url;
  SecretBytes token;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::uint32_t pid = 0;  // 0 when the status has none
  bool managed = false;

  friend bool operator==(const DaemonConnection&, const DaemonConnection&) = default;
};

// The connection as the front end and the event relay see it.
struct DaemonEndpointInfo {
  std::string base_url;
  std::optional<std::string> version;
  std::uint64_t epoch = 0;
  bool connected = false;
};

// Sends an event with a JSON payload to every webview and listener; fails when the
// framework refuses it.
using EventEmitter = std::function<Result<void, std::string>(std::string_view event, std::string payload)>;

// "http://host:port", an IPv6 host (one holding ":") in brackets.
[[nodiscard]] std::string origin_url(std::string_view host, std::uint16_t port);

// Where a daemon of the data home is looked for: the host and port of a live
// vornd.pid, else 127.0.0.1 and `port` (the VORND_PORT rule's port).
[[nodiscard]] std::string candidate_base_url(const std::filesystem::path& home, std::uint16_t port);

class Supervisor {
 public:
  struct Parts {
    std::shared_ptr<SupervisedHome> home;
    std::shared_ptr<RuntimeDiscovery> discovery;  // the connector that adopts a running daemon
    EventEmitter emitter;
    DaemonTrail* trail = &process_daemon_trail();
    LoopbackClient client;
  };

  explicit Supervisor(Parts parts);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  [[nodiscard]] std::filesystem::path home() const;
  [[nodiscard]] const std::shared_ptr<SupervisedHome>& supervised_home() const { return home_; }
  [[nodiscard]] const std::shared_ptr<RuntimeDiscovery>& discovery() const { return discovery_; }
  [[nodiscard]] fw::AsyncMutex& start_gate() { return start_gate_; }
  [[nodiscard]] std::atomic<bool>& watcher_active() { return watcher_active_; }
  [[nodiscard]] const LoopbackClient& client() const { return client_; }

  // "supervisor state"; a poisoned lock is an unrecoverable internal error.
  [[nodiscard]] NamedLock<SupervisorState>::Guard lock_state() { return state_.lock_or_die(); }

  [[nodiscard]] DaemonStatus status();
  // The running status of a health reply, or the trust check's refusal; stores nothing.
  [[nodiscard]] DaemonStatus status_from_health(std::string_view base_url, const Health& health);
  // Makes the status current (a refused running status becomes the refusal) and
  // returns what was stored; does not emit.
  DaemonStatus set_status(DaemonStatus status);
  // The `daemon:status` event; a failed emit is logged.
  void emit_status(const DaemonStatus& status) const;
  // set_status, then the event.
  DaemonStatus publish_status(DaemonStatus status);

  // With "supervisor state" held: trusted (with the managed flag) or the refusal.
  [[nodiscard]] std::expected<bool, DaemonStatus> check_trust(SupervisorState& state, std::string_view base_url,
                                                              std::uint32_t pid);
  // With "supervisor state" held: a connection, or why none can be had.
  [[nodiscard]] Result<DaemonConnection, std::string> credentials(SupervisorState& state);
  [[nodiscard]] Result<DaemonConnection, std::string> connection_snapshot();
  [[nodiscard]] Result<void, std::string> ensure_same_connection(const DaemonConnection& taken);

  // GET /v1/health without authorisation; nothing for any failure.
  [[nodiscard]] std::optional<Health> probe_health(std::string_view base_url) const;
  // The same on the blocking pool; nothing also when it could not be run.
  [[nodiscard]] boost::asio::awaitable<std::optional<Health>> probe_health_blocking(
      boost::asio::any_io_executor blocking, std::string base_url) const;
  [[nodiscard]] DaemonEndpointInfo connection();

  // With "supervisor state" held: stores the status and emits it (a failed emit is
  // logged), no trust check involved.
  void store_and_emit(SupervisorState& state, DaemonStatus status);

  // The re-attach step: nothing while a child is tracked, else the running status of
  // a daemon the discovery adopted for the data home (recorded as `adopted`), which
  // the caller publishes.
  [[nodiscard]] boost::asio::awaitable<std::optional<DaemonStatus>> reattach(
      boost::asio::any_io_executor blocking);

  // Brings the daemon to a reported state once: re-attaches to a verified daemon of
  // the data home, takes over one answering on the candidate origin, waits for a
  // tracked child still coming up, or checks the runtime, runs its set-up and
  // spawns a child. Publishes "starting" (unless re-attached), then the final
  // status, and returns that. Callers hold the start gate.
  [[nodiscard]] boost::asio::awaitable<DaemonStatus> start(SupervisionApp app);

  // Ends the tracked child: "stopped" published, then the shutdown asked over the
  // loopback API (5 s) and its exit waited for (25 s), else the hard kill.
  // NotManaged without a tracked child (an adopted daemon is never stopped).
  // Callers hold the start gate.
  [[nodiscard]] boost::asio::awaitable<StopOutcome> stop(SupervisionApp app);
  // stop under the start gate: the exit's and the updater's stop.
  [[nodiscard]] boost::asio::awaitable<StopOutcome> stop_for_exit(SupervisionApp app);
  // The hard kill of a tracked child, under "supervisor state": killed and reaped,
  // "stopped" stored without an event, the pid file cleaned. A child that cannot
  // be killed or waited for stays tracked (logged).
  void kill_tracked_child();

  // The exit's notices, each one-way. After abandon_starts a start in flight gives
  // up at its next step or wait (a set-up child killed and reaped, a spawned child
  // left tracked for the stop) and no later start begins; after cut_short_stops a
  // stop in flight gives up its shutdown request or exit wait for the hard kill,
  // and starts are abandoned too.
  void abandon_starts() { starts_abandoned_.signal(); }
  void cut_short_stops() {
    starts_abandoned_.signal();
    stops_cut_short_.signal();
  }
  [[nodiscard]] OneShotSignal& starts_abandoned() { return starts_abandoned_; }
  [[nodiscard]] OneShotSignal& stops_cut_short() { return stops_cut_short_; }

  // Whether a child is tracked and has not exited (asked without waiting); false
  // when the query fails.
  [[nodiscard]] bool child_alive();

  // The spawn of a start attempt: the daemon command started on the spawner thread,
  // its output readers, the child tracked with its base URL one generation on, and
  // its monitor started. Fails while a child is tracked, or with "spawn vornd: {}".
  [[nodiscard]] StartResult<std::uint64_t> spawn_child(const SupervisionApp& app, const DaemonCommand& command,
                                                       std::string base_url);

  // The bounded health wait of a start (20 s, a probe every 250 ms): running,
  // exited or still starting (slow); publishes nothing.
  [[nodiscard]] boost::asio::awaitable<DaemonStatus> wait_healthy(SupervisionApp app, std::string base_url);
  // Publishes the start's status and, for a slow start, starts finish_slow_start;
  // gives the published status.
  static boost::asio::awaitable<DaemonStatus> finish_start(SupervisionApp app, std::string base_url,
                                                           DaemonStatus status);
  // Probes every second while the generation, the slow "starting" status and the
  // child hold; publishes "running" once the daemon answers.
  static boost::asio::awaitable<void> finish_slow_start(SupervisionApp app, std::string base_url,
                                                        std::uint64_t generation);

  // The watcher: runs for the program's life, re-attaching while no daemon is
  // supervised and the last one is gone.
  static boost::asio::awaitable<void> watch(SupervisionApp app);

  // The monitor of one spawned child, from its spawn until it exits or another
  // generation owns the daemon.
  static boost::asio::awaitable<void> monitor_child(SupervisionApp app, std::uint32_t pid, std::uint64_t generation,
                                                    std::shared_ptr<StderrCapture> capture,
                                                    std::shared_ptr<ReaderCompletion> completion);

 private:
  std::shared_ptr<SupervisedHome> home_;
  std::shared_ptr<RuntimeDiscovery> discovery_;
  EventEmitter emitter_;
  DaemonTrail& trail_;
  LoopbackClient client_;
  NamedLock<SupervisorState> state_{RankedName{"supervisor state", lock_ranks::kSupervisorState}};
  fw::AsyncMutex start_gate_{"start gate"};
  std::atomic<bool> watcher_active_{false};
  OneShotSignal starts_abandoned_;
  OneShotSignal stops_cut_short_;
};

}  // namespace vorn::desktop::daemon
