#pragma once

// The sequence and replay rules of one framed connection run, and the re-sending of
// the retained history to a page that asks for it. Both run with "event stream
// state" held by the caller for the whole call, so a frame's checks, the history
// update and its deliveries are one step that a subscription, a reset or a stop
// cannot split.
//
// A frame out of order, a duplicate, a gap inside the run, an event outside the
// announced replay and a replay that contradicts the resume position are
// "events.invalid_frame", with no change made. A gap or restart the daemon announces
// itself reaches the pages as "reset" with "events.gap"; a new stream generation as
// "reset" with "events.context_changed"; either drops the retained history first.
// A delivery error is returned at once; the changes made before it stay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "events/frame.hpp"
#include "events/stream.hpp"
#include "json/value.hpp"

namespace vorn::desktop::events {

inline constexpr std::string_view kInvalidFrame = "events.invalid_frame";

// Applies one parsed frame. `raw_frame` is the value it was parsed from (retained
// and delivered as it is); `context_generation` the generation of the run's event
// context; `after` the sequence after which the run asked the daemon to resume.
// Payloads carry the snapshot's identifiers.
[[nodiscard]] Result<void, std::string> apply_event_frame(const EventFrame& frame, const json::JsonValue& raw_frame,
                                                          std::string_view context_generation,
                                                          std::optional<std::uint64_t> after,
                                                          const RunSnapshot& snapshot, ReplayCursor& cursor,
                                                          EventStreamState& state, EventStream& stream);

// Re-sends the history as a replay the desktop builds: "ready", replay.begin, the
// retained frames, replay.end, "ready"; then history_owed is cleared. A history that
// breaks its rules is never repaired: "events.invalid_frame", nothing delivered.
[[nodiscard]] Result<void, std::string> replay_history(EventStream& stream, EventStreamState& state,
                                                       const RunSnapshot& snapshot);

}  // namespace vorn::desktop::events
