// The stream's operations on the callers' threads: install, subscribe, announce,
// stop and reset.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include "events/context.hpp"
#include "events/frame.hpp"
#include "events/replay.hpp"
#include "events/session_manager.hpp"
#include "events/stream.hpp"
#include "framework/shared_objects.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"

namespace vorn::desktop::events {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "vorn_desktop_lib::events";
// 2^53 - 1, the highest revision a reset can reach.
constexpr std::uint64_t kRevisionCeiling = 9007199254740991ULL;

// Stops at the maximum instead of wrapping to 0, since a wrapped epoch could match an old snapshot
// again. The currency checks refuse a run at the maximum.
void raise_epoch(EventStreamState& state) {
  if (state.run_epoch < std::numeric_limits<std::uint64_t>::max()) ++state.run_epoch;
}

// The supervisor's connection generation: the credential epoch, read alone.
std::uint64_t connection_generation(daemon::Supervisor& supervisor) { return supervisor.lock_state()->credential_epoch; }

// `shown` is passed apart from the state because announce may have to show one when none is
// recorded.
EventStateFrame recorded_frame(const EventStreamState& state, std::string_view shown) {
  return EventStream::state_frame(state.context_id, state.context_revision, state.connection_generation, shown,
                                  state.code ? std::optional<std::string_view>(*state.code) : std::nullopt);
}

}  // namespace

void EventStream::install(const StreamHost& host) {
  const auto sessions = host.objects != nullptr ? host.objects->get<SessionManager>() : nullptr;
  if (!sessions) {
    log::error(kLogTarget, "SessionManager is not registered");
    std::abort();
  }
  if (barrier() == nullptr) set_barrier(sessions->events_barrier());
  if (publisher_.get() == nullptr) {
    // The emitter is copied into the closure, which outlives the caller's `host`.
    set_publisher([emit = host.emit](std::string payload) { return emit(kFrameEvent, std::move(payload)); });
  }
  if (raw_emit_.get() == nullptr) raw_emit_.set(host.emit);
}

Result<void, std::string> EventStream::emit_raw(std::string_view text) {
  const daemon::EventEmitter* emit = raw_emit_.get();
  if (emit == nullptr || !*emit) return fail(std::string(kPublisherMissing));
  // The text is quoted and escaped as one JSON string: a"b is sent as "a\"b", whatever the daemon
  // wrote.
  return (*emit)(kRawEvent, json::to_compact_text(json::JsonValue(std::string(text))));
}

Result<void, std::string> EventStream::subscribe(const StreamHost& host, std::optional<std::string_view> protocol) {
  // Refused before anything is installed or locked, so an unknown protocol changes nothing.
  if (protocol && *protocol != kFrameProtocol) return fail(std::string(kUnsupported));
  const RelayMode wanted = protocol ? RelayMode::Framed : RelayMode::Raw;
  install(host);
  const auto supervisor = host.objects->get<daemon::Supervisor>();
  const auto sessions = host.objects->get<SessionManager>();
  if (!supervisor) return fail(std::string("event stream services not initialized"));

  const auto barrier_lock = barrier();
  // The barrier and the task lock are held to the end, so two subscriptions cannot both find the
  // slot free and start two relays.
  const auto held_barrier = barrier_lock->lock_or_die();
  auto task = lock_task();
  // A relay that ended by itself leaves its handle in the slot; `finished` tells it from a running
  // one.
  if (!*task || (*task)->finished->load()) {
    {
      // Mode and epoch are set before the relay is spawned, so its first step finds them in place
      // and snapshots of earlier runs are already stale.
      auto state = lock_state();
      state->mode = wanted;
      raise_epoch(*state);
    }
    // The strand keeps the relay's steps and the cancellation that stop posts from running at the
    // same time.
    RelayTask started{asio::make_strand(host.tasks), std::make_shared<asio::cancellation_signal>(),
                      std::make_shared<std::atomic<bool>>(false)};
    // The signal holds the task's cancellation state: it is released only after
    // the task's last step, in a later turn of the relay's executor.
    asio::co_spawn(started.executor, relay(*host.objects, wanted),
                   asio::bind_cancellation_slot(
                       started.cancel->slot(),
                       [finished = started.finished, cancel = started.cancel,
                        executor = started.executor](const std::exception_ptr&) mutable {
                         finished->store(true);
                         asio::post(executor, [held = std::move(cancel)] {});
                       }));
    *task = std::move(started);
    log::debug(kLogTarget, "event relay started ({})", wanted == RelayMode::Raw ? "Raw" : "Framed");
    return {};
  }
  // A stop needs the barrier held here, so the mode cannot turn to Stopped between this read and
  // the answer.
  const RelayMode running = lock_state()->mode;
  if (running != wanted) return fail(std::string(kUnsupported));
  if (wanted == RelayMode::Framed) return announce(*supervisor, *sessions);
  return {};
}

Result<void, std::string> EventStream::announce(daemon::Supervisor& supervisor, SessionManager& sessions) {
  // A copy, because "supervisor state" must be locked before "event stream state"; the binding is
  // compared with the live state again below.
  std::optional<RunSnapshot> bound = lock_state()->binding;
  if (!bound) {
    // Read before the state is locked, to keep the lock order. The larger value wins: with 5
    // recorded and 4 read, the frame still says 5.
    const std::uint64_t g = connection_generation(supervisor);
    auto state = lock_state();
    state->connection_generation = std::max(state->connection_generation, g);
    state->history_owed = true;
    if (auto made = ensure_context_id(*state); !made) return made;
    return deliver_frame(recorded_frame(*state, state->state.value_or("disconnected")));
  }

  // Starts as a failure, so any check that does not pass leads to the "disconnected" frame below.
  Result<void, std::string> checked = fail(std::string(daemon::kConnectionChanged));
  {
    // The checks of lock_current_run are repeated here because that method would take the barrier,
    // which the caller already holds.
    auto held = supervisor.lock_state();
    const auto fresh = supervisor.credentials(*held);
    if (fresh && *fresh == bound->connection && sessions.events_principal() == bound->principal) {
      auto state = lock_state();
      if (!state->revision_exhausted && state->run_epoch < std::numeric_limits<std::uint64_t>::max() &&
          state->run_epoch == bound->run_epoch && state->context_id == bound->context_id &&
          state->context_revision == bound->context_revision && state->mode == RelayMode::Framed) {
        // The history is sent now only when the pages are settled. During a replay it would mix
        // with the frames still arriving, so it is marked as owed and counts as success.
        if (!state->replaying && state->state == "ready") {
          checked = replay_history(*this, *state, *bound);
        } else {
          state->history_owed = true;
          checked = Result<void, std::string>{};
        }
      }
    }
  }
  if (checked) return {};

  const std::uint64_t g = connection_generation(supervisor);
  Result<void, std::string> delivered;
  {
    auto state = lock_state();
    state->connection_generation = std::max(state->connection_generation, g);
    state->history_owed = true;
    // Only a history that breaks its rules is shown as "error". A stale run and a failed delivery
    // inside replay_history both become "disconnected", without a code.
    if (checked.error() == kInvalidFrame) {
      state->state = "error";
      state->code = std::string(kInvalidFrame);
    } else {
      state->state = "disconnected";
      state->code.reset();
    }
    delivered = deliver_frame(recorded_frame(*state, *state->state));
  }
  if (!delivered) return delivered;
  wake().notify_all();
  return {};
}

void EventStream::stop() {
  const auto barrier_lock = barrier();
  IdentityBarrier& outer = barrier_lock != nullptr ? *barrier_lock : stop_barrier_;
  const auto held_barrier = outer.lock_or_die();
  std::optional<RelayTask> task;
  {
    auto slot = lock_task();
    task = std::move(*slot);
    // A moved-from optional still holds a value, so the slot is emptied explicitly; otherwise the
    // next subscribe would read a handle without its `finished` flag.
    slot->reset();
  }
  if (task) {
    // Emitted where the relay runs, so it never races the relay's own steps.
    asio::post(task->executor, [cancel = task->cancel, finished = task->finished] {
      // The relay may have ended before this handler runs. The captured pointers keep the signal
      // and the flag alive until then.
      if (!finished->load()) cancel->emit(asio::cancellation_type::terminal);
    });
  }
  {
    auto state = lock_state();
    state->mode = RelayMode::Stopped;
    state->stream_generation.reset();
    state->last_seq = 0;
    state->history.clear();
    state->binding.reset();
    // Cancellation arrives later on the relay's strand. Until then the raised epoch makes each
    // currency check of the old run fail.
    raise_epoch(*state);
    state->replaying = false;
    state->state.reset();
  }
  wake().notify_all();
  log::debug(kLogTarget, "event relay stopped");
}

void EventStream::reset(bool new_context) {
  {
    auto state = lock_state();
    // Without a binding, announce takes its short path and only marks the history as owed, until a
    // new run's replay binds again.
    state->binding.reset();
    raise_epoch(*state);
    state->replaying = false;
    if (new_context) {
      if (state->context_revision < kRevisionCeiling) {
        // The old id is set aside because ensure_context_id fills only an empty one. If the random
        // source fails, the id returns and the revision stays, so the two still belong together.
        std::string previous = std::move(state->context_id);
        state->context_id.clear();
        if (auto made = ensure_context_id(*state); made) {
          ++state->context_revision;
        } else {
          state->context_id = std::move(previous);
          log::warn(kLogTarget, "{}", made.error());
        }
      } else {
        // From here lock_current_run refuses every run, since a further context could not get a
        // revision of its own.
        state->revision_exhausted = true;
      }
      // The position and history go even when no new id could be made, so no event of the old
      // context is re-sent.
      state->stream_generation.reset();
      state->last_seq = 0;
      state->history.clear();
      state->history_lost = false;
      state->state = "reset";
      state->code = std::string(kContextChanged);
    } else {
      state->state = "disconnected";
      state->code.reset();
    }
    if (state->mode == RelayMode::Framed) {
      // A reset that keeps the view may come before any id was made. The frame is delivered under
      // the state lock, so the pages hear of changes in the order they happened.
      auto delivered = ensure_context_id(*state);
      if (delivered) delivered = deliver_frame(recorded_frame(*state, *state->state));
      if (!delivered) log::warn(kLogTarget, "emit daemon:event-frame: {}", delivered.error());
    }
  }
  // Raised after the lock is released, so a woken relay does not have to wait for it.
  wake().notify_all();
}

}  // namespace vorn::desktop::events
