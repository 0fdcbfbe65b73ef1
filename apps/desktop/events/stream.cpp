/*
 * Builds event context ids, decides whether a connection run may still act, and carries payloads
 * to the publisher. A run that passes lock_current_run gets the locks themselves, so a reset or
 * stop cannot come between the check and what the run then does. Frames become JSON text and leave
 * through deliver_text, which needs the publisher slot to be filled first.
 */
#include "events/stream.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "events/session_manager.hpp"
#include "platform/random.hpp"

namespace vorn::desktop::events {

std::string context_id_text(std::span<const unsigned char, 16> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // Only the top bits change: a byte 6 of 0xff becomes 0x4f, a byte 8 of 0xff becomes 0xbf, giving
  // "4" at position 14 and "b" at 19, as is_canonical_uuid accepts.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0f]);
  }
  return text;
}

Result<void, std::string> ensure_context_id(EventStreamState& state) {
  if (!state.context_id.empty()) return {};
  std::array<unsigned char, 16> bytes{};
  // On failure context_id stays empty, so a later call tries again.
  if (auto filled = platform::fill_random(bytes); !filled) {
    return fail("cannot make an event context id: " + filled.error().message());
  }
  state.context_id = context_id_text(bytes);
  return {};
}

std::optional<CurrentRun> EventStream::lock_current_run(daemon::Supervisor& supervisor, SessionManager& sessions,
                                                        const daemon::DaemonConnection& connection,
                                                        const RunSnapshot& snapshot) {
  // Each early return below releases whatever was locked so far.
  auto barrier_lock = sessions.events_barrier();
  if (!barrier_lock) return std::nullopt;
  auto barrier = barrier_lock->lock_or_die();
  auto held = supervisor.lock_state();
  const auto fresh = supervisor.credentials(*held);
  // The epoch is compared as well, so a raised epoch ends the run even when the connection still
  // compares equal.
  if (!fresh || !(*fresh == connection) || !(connection == snapshot.connection) ||
      snapshot.connection_generation != held->credential_epoch) {
    return std::nullopt;
  }
  // Asked before "event stream state" is locked, because the session manager's lock comes before
  // it in the order.
  if (!(sessions.events_principal() == snapshot.principal)) return std::nullopt;
  auto state = lock_state();
  // An epoch at its maximum can no longer be raised, so equality would prove nothing there and the
  // run is refused.
  if (state->revision_exhausted || state->run_epoch == std::numeric_limits<std::uint64_t>::max() ||
      state->run_epoch != snapshot.run_epoch || state->context_id != snapshot.context_id ||
      state->context_revision != snapshot.context_revision || state->mode != RelayMode::Framed) {
    return std::nullopt;
  }
  return CurrentRun{std::move(barrier_lock), std::move(barrier), std::move(held), std::move(state)};
}

bool EventStream::set_publisher(Publisher publisher) { return publisher_.set(std::move(publisher)); }

bool EventStream::set_barrier(std::shared_ptr<IdentityBarrier> barrier) { return barrier_.set(std::move(barrier)); }

std::shared_ptr<IdentityBarrier> EventStream::barrier() const {
  const auto* barrier = barrier_.get();
  return barrier != nullptr ? *barrier : nullptr;
}

EventStateFrame EventStream::state_frame(std::string_view context_id, std::uint64_t context_revision,
                                         std::uint64_t connection_generation, std::string_view state,
                                         std::optional<std::string_view> code) {
  EventStateFrame frame;
  frame.context_id = std::string(context_id);
  frame.context_revision = context_revision;
  frame.connection_generation = connection_generation;
  frame.state = std::string(state);
  if (code) frame.code = std::string(*code);
  return frame;
}

Result<void, std::string> EventStream::deliver_frame(const EventStateFrame& payload) {
  return deliver_text(payload.to_json());
}

Result<void, std::string> EventStream::deliver_frame(const EventFrameEnvelope& payload) {
  return deliver_text(payload.to_json());
}

Result<void, std::string> EventStream::deliver_text(std::string payload) {
  const Publisher* publisher = publisher_.get();
  // Covers an unset slot and an empty function, whose call would throw.
  if (publisher == nullptr || !*publisher) return fail(std::string(kPublisherMissing));
  return (*publisher)(std::move(payload));
}

}  // namespace vorn::desktop::events
