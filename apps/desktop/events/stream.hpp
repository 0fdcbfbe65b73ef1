#pragma once

// The one event stream of the program: the record of the pages' view of the
// daemon's events (behind "event stream state"), the slot of the one relay task, the
// wake-up of its waits, the publisher that hands payloads to every webview and the
// session manager's Events identity barrier. It holds no per-page channels: every
// payload goes to every webview through the one publisher.
//
// Lock order, outer first: the barrier, the relay task lock, "supervisor state",
// the session manager's lock, "event stream state". A poisoned lock of the stream
// ends the program naming it; the task lock names "event stream state" too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "daemon/supervisor.hpp"
#include "events/payloads.hpp"
#include "framework/notify_all.hpp"
#include "framework/set_once.hpp"
#include "json/value.hpp"
#include "platform/lock_ranks.hpp"

namespace vorn::fw {
class SharedObjects;
}

namespace vorn::desktop::events {

class SessionManager;

inline constexpr std::string_view kStreamStateLockName = "event stream state";
inline constexpr std::string_view kPublisherMissing = "Events publisher not initialized";

// For whom the stream may speak, as the session manager answers it. Two principals
// are equal when they are the same alternative and, for Known, all four texts are
// equal byte for byte.
struct PrincipalSignedOut {
  friend bool operator==(const PrincipalSignedOut&, const PrincipalSignedOut&) = default;
};
struct PrincipalPending {  // a transition that settles by itself: wait
  friend bool operator==(const PrincipalPending&, const PrincipalPending&) = default;
};
struct PrincipalUnavailable {  // the identity cannot be established
  friend bool operator==(const PrincipalUnavailable&, const PrincipalUnavailable&) = default;
};
struct PrincipalKnown {
  std::string user_id;             // lower-case canonical UUID
  std::string workspace_id;        // lower-case canonical UUID
  std::string device_id;           // 26 characters A-Z and 2-7
  std::string signing_public_key;  // 44 characters of padded standard base64
  friend bool operator==(const PrincipalKnown&, const PrincipalKnown&) = default;
};
using EventsPrincipal = std::variant<PrincipalSignedOut, PrincipalPending, PrincipalUnavailable, PrincipalKnown>;

// The identity of one framed connection run, taken when it begins. The connection's
// token is a wiped copy, only ever compared: never sent, logged or shown.
struct RunSnapshot {
  std::string context_id;
  daemon::DaemonConnection connection;
  EventsPrincipal principal;
  std::uint64_t context_revision = 0;
  std::uint64_t run_epoch = 0;
  std::uint64_t connection_generation = 0;  // the connection's credential epoch
  friend bool operator==(const RunSnapshot&, const RunSnapshot&) = default;
};

enum class RelayMode { Raw, Framed, Stopped };

// Read and written only under "event stream state".
struct EventStreamState {
  // The pages' current view: a lower-case UUID of version 4, made when needed.
  std::string context_id;
  // Whole frame objects as received, oldest first, at most 200.
  std::deque<json::JsonValue> history;
  // The daemon stream generation that history and last_seq belong to.
  std::optional<std::string> stream_generation;
  // The run whose replay began most recently.
  std::optional<RunSnapshot> binding;
  std::uint64_t context_revision = 0;
  // Every event of stream_generation up to here has reached the pages; 0: none.
  std::uint64_t last_seq = 0;
  std::uint64_t connection_generation = 0;
  // The state announced or recorded last, and its code.
  std::optional<std::string> state;
  std::optional<std::string> code;
  // last_seq when the current replay began.
  std::uint64_t replay_base = 0;
  // Raised by every reset, stop, relay start and run start; a run acts only while
  // the epoch it recorded is current.
  std::uint64_t run_epoch = 0;
  bool replaying = false;
  // A page asked for the history: re-sent at the next replay.end, or at once.
  bool history_owed = false;
  // The history does not reach back to the start of its stream generation.
  bool history_lost = false;
  bool revision_exhausted = false;
  RelayMode mode = RelayMode::Stopped;
};

// Where one run's read loop stands in the daemon's stream.
struct ReplayCursor {
  std::optional<std::string> generation;  // set by the run's replay.begin
  std::uint64_t through = 0;
  std::uint64_t next = 0;
  bool live = false;  // past the run's replay.end
};

// The handle of the relay task: the executor it runs on and the signal that cancels
// it there (emitted on that executor, never from the stopping thread), and whether
// it has ended.
struct RelayTask {
  boost::asio::any_io_executor executor;
  std::shared_ptr<boost::asio::cancellation_signal> cancel;
  std::shared_ptr<std::atomic<bool>> finished;
};

// What the stream works with: the application's shared objects (the Supervisor,
// the SessionManager, the ApiClient and this EventStream, registered for the
// program's life), the runtime the relay runs on, and the emitter of an event to
// every webview.
struct StreamHost {
  const fw::SharedObjects* objects = nullptr;
  boost::asio::any_io_executor tasks;
  daemon::EventEmitter emit;
};

inline constexpr std::string_view kFrameEvent = "daemon:event-frame";
inline constexpr std::string_view kRawEvent = "daemon:event";

// The session manager's Events identity barrier: a lock without data, held while
// the signed-in identity changes.
using IdentityBarrier = NamedLock<std::monostate>;

// The locks of a passed currency check, in the lock order; released in reverse.
struct CurrentRun {
  std::shared_ptr<IdentityBarrier> barrier_lock;
  IdentityBarrier::Guard barrier;
  NamedLock<daemon::SupervisorState>::Guard supervisor;
  NamedLock<EventStreamState>::Guard state;
};

// Hands one payload text to every webview; the error is the framework's text.
using Publisher = std::function<Result<void, std::string>(std::string payload)>;

// Makes context_id when it is empty: 16 bytes of the system's random source as a
// UUID of version 4.
[[nodiscard]] Result<void, std::string> ensure_context_id(EventStreamState& state);
// The UUID text of 16 bytes with the version nibble set to 4 and the variant bits
// to 10: lower-case, 8-4-4-4-12.
[[nodiscard]] std::string context_id_text(std::span<const unsigned char, 16> bytes);

class EventStream {
 public:
  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  [[nodiscard]] NamedLock<EventStreamState>::Guard lock_state() { return state_.lock_or_die(); }
  [[nodiscard]] NamedLock<std::optional<RelayTask>>::Guard lock_task() { return task_.lock_or_die(); }
  [[nodiscard]] fw::NotifyAll& wake() { return wake_; }

  // Sets, each only while unset, the barrier to the registered SessionManager's and
  // the publisher to an emit of "daemon:event-frame"; the raw emit of "daemon:event"
  // likewise. A missing SessionManager is an internal error that ends the program.
  void install(const StreamHost& host);

  // The page's subscription: no protocol asks for Raw, "vorn-events/v1" for Framed,
  // anything else is "events.unsupported". Starts the relay when none runs;
  // otherwise a framed subscription to the framed relay is announced, and one for
  // the other mode is "events.unsupported". Runs on the caller's thread.
  [[nodiscard]] Result<void, std::string> subscribe(const StreamHost& host, std::optional<std::string_view> protocol);
  // Tells a page where the running framed stream stands; with the barrier and the
  // task lock held. A failed check becomes a "disconnected" or "error" state frame
  // and a wake; only a failed delivery is returned.
  [[nodiscard]] Result<void, std::string> announce(daemon::Supervisor& supervisor, SessionManager& sessions);
  // Aborts the relay (on its own executor) and forgets the stream's position; sends
  // no frame and keeps the code and the view.
  void stop();
  // A new view (new_context: a new context id and revision, the history dropped) or
  // the same one disconnected; announced in Framed mode, a failed delivery only
  // logged; wakes the relay.
  void reset(bool new_context);

  // The relay task: a pass per daemon connection in `mode` (Raw or Framed), the
  // back-off between passes, until cancelled. The objects outlive it.
  [[nodiscard]] static boost::asio::awaitable<void> relay(const fw::SharedObjects& objects, RelayMode mode);

  // "daemon:event" with the message text as a JSON string.
  [[nodiscard]] Result<void, std::string> emit_raw(std::string_view text);

  // Each slot is set at most once: true when this call set it, false when it was
  // set already (the first value stays).
  bool set_publisher(Publisher publisher);
  bool set_barrier(std::shared_ptr<IdentityBarrier> barrier);
  // The barrier, or null before it is set.
  [[nodiscard]] std::shared_ptr<IdentityBarrier> barrier() const;

  // Whether the run may still act: the barrier, then "supervisor state" with a fresh
  // connection equal to the run's and to the snapshot's, the session's principal
  // unchanged, then "event stream state" with the run's epoch, view and revision
  // current in Framed mode. The locks, held, when it may; nothing when not.
  [[nodiscard]] std::optional<CurrentRun> lock_current_run(daemon::Supervisor& supervisor, SessionManager& sessions,
                                                          const daemon::DaemonConnection& connection,
                                                          const RunSnapshot& snapshot);
  [[nodiscard]] bool run_is_current(daemon::Supervisor& supervisor, SessionManager& sessions,
                                    const daemon::DaemonConnection& connection, const RunSnapshot& snapshot) {
    return lock_current_run(supervisor, sessions, connection, snapshot).has_value();
  }
  // Runs `action` (EventStreamState& -> Result) under every lock of a passed check;
  // a run that is not current gets "daemon connection changed; retry after the
  // daemon reconnects".
  template <class Action>
  auto with_current_run(daemon::Supervisor& supervisor, SessionManager& sessions,
                        const daemon::DaemonConnection& connection, const RunSnapshot& snapshot, Action&& action)
      -> std::invoke_result_t<Action&, EventStreamState&> {
    auto current = lock_current_run(supervisor, sessions, connection, snapshot);
    if (!current) return fail(std::string(daemon::kConnectionChanged));
    return action(*current->state);
  }

  // One framed connection run over `connection` with the Supervisor, session
  // manager, ApiClient and EventStream of `objects`: success when the daemon ended
  // the stream normally, else the end text. Sets `delay` to 1 s once the handshake
  // is accepted. A wake raised after "connecting" ends it at once. The caller keeps
  // `objects` and `delay` alive until it returns.
  [[nodiscard]] static boost::asio::awaitable<Result<void, std::string>> run_connection(
      const fw::SharedObjects& objects, daemon::DaemonConnection connection, std::chrono::nanoseconds& delay);

  [[nodiscard]] static EventStateFrame state_frame(std::string_view context_id, std::uint64_t context_revision,
                                                   std::uint64_t connection_generation, std::string_view state,
                                                   std::optional<std::string_view> code);

  // Hands the payload's text to the publisher and returns its result; without a
  // publisher the payload is dropped with "Events publisher not initialized".
  [[nodiscard]] Result<void, std::string> deliver_frame(const EventStateFrame& payload);
  [[nodiscard]] Result<void, std::string> deliver_frame(const EventFrameEnvelope& payload);

 private:
  [[nodiscard]] Result<void, std::string> deliver_text(std::string payload);

  NamedLock<EventStreamState> state_{RankedName{kStreamStateLockName, lock_ranks::kEventStreamState}};
  // Ranked as the relay task lock, outside "supervisor state", though named as the state.
  NamedLock<std::optional<RelayTask>> task_{RankedName{kStreamStateLockName, lock_ranks::kRelayTask}};
  fw::NotifyAll wake_;
  fw::SetOnce<Publisher> publisher_;
  fw::SetOnce<daemon::EventEmitter> raw_emit_;
  fw::SetOnce<std::shared_ptr<IdentityBarrier>> barrier_;
  // Stands in for the barrier in a stop before any is installed.
  IdentityBarrier stop_barrier_{RankedName{"Events identity barrier", lock_ranks::kIdentityBarrier}};
};

}  // namespace vorn::desktop::events
