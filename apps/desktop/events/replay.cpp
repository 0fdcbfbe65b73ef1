/*
 * Applies the parsed frames of one framed run to the shared EventStreamState and passes them on to
 * the pages. A run brings one replay.begin, the announced events without a hole, one replay.end
 * and then live events; the ReplayCursor holds how far it has come, and a frame out of place ends
 * in kInvalidFrame. last_seq, the position a later run resumes after, moves forward only at the
 * replay's end and with live events. replay_history sends the retained events again from memory,
 * between a begin and an end frame built here.
 */
#include "events/replay.hpp"

#include <utility>
#include <variant>

#include "json/value.hpp"

namespace vorn::desktop::events {
namespace {

using json::JsonValue;

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidFrame)); }

Result<void, std::string> deliver_state(EventStream& stream, const RunSnapshot& snapshot, std::string_view state,
                                        std::optional<std::string_view> code) {
  return stream.deliver_frame(EventStream::state_frame(snapshot.context_id, snapshot.context_revision,
                                                       snapshot.connection_generation, state, code));
}

Result<void, std::string> deliver_envelope(EventStream& stream, const RunSnapshot& snapshot, JsonValue frame) {
  return stream.deliver_frame(frame_envelope(snapshot.context_id, snapshot.context_revision,
                                             snapshot.connection_generation, std::move(frame)));
}

// The "seq" of a retained frame, when it holds a non-negative integer.
std::optional<std::uint64_t> retained_seq(const JsonValue& frame) {
  const JsonValue* seq = frame.find("seq");
  if (seq == nullptr || seq->as_unsigned() == nullptr) return std::nullopt;
  return *seq->as_unsigned();
}

// Adds a frame only when its seq is above the newest retained one, so a repeated replay doubles
// nothing: with 12 at the back, 11 and 12 are skipped and 13 is added. At 200 entries the oldest
// goes first, which keeps the size within what replay_history accepts.
void retain(EventStreamState& state, const JsonValue& raw_frame, std::uint64_t seq) {
  if (!state.history.empty()) {
    const std::optional<std::uint64_t> last = retained_seq(state.history.back());
    if (last && *last >= seq) return;
  }
  if (state.history.size() >= kRetainedFrames) state.history.pop_front();
  state.history.push_back(raw_frame);
}

Result<void, std::string> apply_event(const EventFrame::Event& event, const JsonValue& raw_frame,
                                      const RunSnapshot& snapshot, ReplayCursor& cursor, EventStreamState& state,
                                      EventStream& stream) {
  // An empty optional equals no string, so this one comparison covers both cases.
  if (cursor.generation != event.generation) return invalid();  // also before the run's replay.begin
  if (event.seq != cursor.next) return invalid();                // a duplicate or a gap
  // During the replay nothing past the announced end may come; once live, there is no upper end.
  if (!cursor.live && event.seq > cursor.through) return invalid();
  cursor.next = event.seq + 1;
  retain(state, raw_frame, event.seq);
  VORN_TRY(deliver_envelope(stream, snapshot, raw_frame));
  // While replaying, last_seq stays where it was, so a run broken off half way resumes from the
  // old position. retain then skips the events it already holds.
  if (cursor.live) state.last_seq = event.seq;
  return {};
}

// Whether the announced replay fits the position the run asked to resume after.
// Written without a + 1 on `after`, which may be any u64.
bool fits_resume_point(const EventFrame::ReplayBegin& begin, std::optional<std::uint64_t> after) {
  const std::uint64_t oldest = begin.oldest_seq, from = begin.from_seq, through = begin.through_seq;
  // Without a position to resume after, nothing can have expired. truncated must say whether the
  // start is missing: false for from_seq 1, true for from_seq 6.
  if (!after) return begin.reset == "none" && begin.truncated == (from > 1);
  const std::uint64_t a = *after;
  // oldest_seq and from_seq are at least 1 here (parse_event_frame's bounds).
  if (begin.reset == "none") {
    // After 10 with oldest 5, from 11 and through 15 fits, and truncated must be false. From 13
    // leaves out 11 and 12, so it must be true. The position may be as low as oldest - 1: after 4,
    // the next event is 5, which is still held.
    return through >= a && a >= oldest - 1 && (from == through + 1 || from > a) && begin.truncated == (from - 1 > a);
  }
  // With oldest 5, a position of 3 has expired because event 4 is gone; 4 has not, as event 5 can
  // still follow it.
  if (begin.reset == "cursor_expired") return a < oldest - 1;
  return false;  // generation_changed: a resumed run is never told to restart
}

Result<void, std::string> apply_begin(const EventFrame::ReplayBegin& begin, const JsonValue& raw_frame,
                                      std::string_view context_generation, std::optional<std::uint64_t> after,
                                      const RunSnapshot& snapshot, ReplayCursor& cursor, EventStreamState& state,
                                      EventStream& stream) {
  if (cursor.generation) return invalid();  // one replay.begin per run, before any other frame
  if (begin.generation != context_generation) return invalid();
  if (!fits_resume_point(begin, after)) return invalid();

  const bool generation_changed = state.stream_generation && *state.stream_generation != begin.generation;
  const bool gap = begin.reset != "none" || begin.truncated;
  // Retained events would not join on to the new ones, and replay_history needs an unbroken row of
  // one generation. When only the generation changed, history_lost becomes false, because the new
  // replay itself lacks nothing.
  if (gap || generation_changed) {
    state.history.clear();
    state.last_seq = 0;
    state.history_lost = gap;
    // Sent, not recorded: the recorded state stays the run's own.
    VORN_TRY(deliver_state(stream, snapshot, "reset",
                           generation_changed ? "events.context_changed" : "events.gap"));
  }
  state.stream_generation = begin.generation;
  state.binding = snapshot;
  // Read after the possible reset above, so it is 0 when the history was dropped.
  state.replay_base = state.last_seq;
  state.replaying = true;
  state.state = "connecting";
  state.code.reset();

  // A set generation opens the cursor for events and refuses a second replay.begin. With from 11
  // and through 10 no event is due, and replay.end may follow at once, since next is already
  // through + 1.
  cursor.generation = begin.generation;
  cursor.through = begin.through_seq;
  cursor.next = begin.from_seq;
  return deliver_envelope(stream, snapshot, raw_frame);
}

Result<void, std::string> apply_end(const EventFrame::ReplayEnd& end, const JsonValue& raw_frame,
                                    const RunSnapshot& snapshot, ReplayCursor& cursor, EventStreamState& state,
                                    EventStream& stream) {
  if (cursor.generation != end.generation) return invalid();
  if (cursor.live) return invalid();  // one replay.end per run
  if (end.through_seq != cursor.through) return invalid();
  if (cursor.next != end.through_seq + 1) return invalid();  // an announced event is missing
  VORN_TRY(deliver_envelope(stream, snapshot, raw_frame));
  // Taken from the frame and not from the last event, so the position is right even when the
  // replay carried no events. It must be set before replay_history below, which checks the
  // history's end against it.
  state.last_seq = end.through_seq;
  state.replaying = false;
  state.state = "ready";
  state.code.reset();
  VORN_TRY(deliver_state(stream, snapshot, "ready", std::nullopt));
  if (state.history_owed) VORN_TRY(replay_history(stream, state, snapshot));
  // Set last, so a failed delivery above never leaves the cursor live.
  cursor.live = true;
  return {};
}

// oldest_seq and from_seq are the same because only the retained history is on offer. The caller
// must have made sure that stream_generation is set, as it is dereferenced here.
JsonValue built_begin(const EventStreamState& state, std::uint64_t first, bool truncated) {
  return json::JsonObjectBuilder()
      .put("protocol", JsonValue(kFrameProtocol))
      .put("type", JsonValue("replay.begin"))
      .put("generation", JsonValue(*state.stream_generation))
      .put("oldest_seq", JsonValue(first))
      .put("from_seq", JsonValue(first))
      .put("through_seq", JsonValue(state.last_seq))
      .put("reset", JsonValue("none"))
      .put("truncated", JsonValue(truncated))
      .finish();
}

JsonValue built_end(const EventStreamState& state) {
  return json::JsonObjectBuilder()
      .put("protocol", JsonValue(kFrameProtocol))
      .put("type", JsonValue("replay.end"))
      .put("generation", JsonValue(*state.stream_generation))
      .put("through_seq", JsonValue(state.last_seq))
      .finish();
}

}  // namespace

Result<void, std::string> apply_event_frame(const EventFrame& frame, const JsonValue& raw_frame,
                                            std::string_view context_generation, std::optional<std::uint64_t> after,
                                            const RunSnapshot& snapshot, ReplayCursor& cursor,
                                            EventStreamState& state, EventStream& stream) {
  if (const auto* event = std::get_if<EventFrame::Event>(&frame.value)) {
    return apply_event(*event, raw_frame, snapshot, cursor, state, stream);
  }
  if (const auto* begin = std::get_if<EventFrame::ReplayBegin>(&frame.value)) {
    return apply_begin(*begin, raw_frame, context_generation, after, snapshot, cursor, state, stream);
  }
  return apply_end(std::get<EventFrame::ReplayEnd>(frame.value), raw_frame, snapshot, cursor, state, stream);
}

// Checks the whole history before sending anything, so one that does not hold fails without the
// pages seeing a part of it.
Result<void, std::string> replay_history(EventStream& stream, EventStreamState& state, const RunSnapshot& snapshot) {
  if (!state.stream_generation || state.history.size() > kRetainedFrames || state.last_seq > kLargestEventSeq) {
    return invalid();
  }
  const std::uint64_t count = state.history.size();
  // Stands when the history is empty: last_seq 40 gives first 41 and an empty window, 41 to 40.
  std::uint64_t first = state.last_seq + 1;
  if (!state.history.empty()) first = retained_seq(state.history.front()).value_or(first);
  for (std::uint64_t index = 0; index < count; ++index) {
    // The history keeps raw values, so each is parsed again and must be an event of the stored
    // generation, numbered one above the entry before it.
    const EventFrame parsed = VORN_TRY(parse_event_frame(state.history[index]));
    const auto* event = std::get_if<EventFrame::Event>(&parsed.value);
    if (event == nullptr || event->generation != *state.stream_generation || event->seq != first + index) {
      return invalid();
    }
  }
  // Five entries from 11 must end at last_seq 15; otherwise the end frame would announce events
  // that were not sent or leave some out.
  if (count > 0 && state.last_seq != first + count - 1) return invalid();

  VORN_TRY(deliver_state(stream, snapshot, "ready", std::nullopt));
  // Numbering starts at 1, so last_seq 15 with 5 entries means that earlier events are missing.
  // With last_seq 5 and 5 entries the history is whole, unless history_lost says otherwise.
  VORN_TRY(deliver_envelope(stream, snapshot, built_begin(state, first, state.last_seq > count || state.history_lost)));
  for (const JsonValue& entry : state.history) VORN_TRY(deliver_envelope(stream, snapshot, entry));
  VORN_TRY(deliver_envelope(stream, snapshot, built_end(state)));
  VORN_TRY(deliver_state(stream, snapshot, "ready", std::nullopt));
  // Cleared only after every delivery succeeded, so a replay that broke off is still owed.
  state.history_owed = false;
  return {};
}

}  // namespace vorn::desktop::events
