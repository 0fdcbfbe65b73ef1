/*
 * Turns a decoded JSON value into a typed EventFrame, or into the text of the first rule it
 * breaks. parse_event_frame checks what the three frame types share, from the protocol to the
 * exact key set, then hands an event to parse_event and a replay.begin to parse_begin, and builds
 * a replay.end itself. The key set is settled before the hand-over, which is why those two
 * dereference the results of object.find without a null test. Nothing is kept between calls, so
 * whether a frame fits the ones before it is not judged here.
 */
#include "events/frame.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "events/validate.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::events {
namespace {

using json::JsonObject;
using json::JsonValue;

constexpr std::array<std::string_view, 5> kEventKeys = {"protocol", "type", "generation", "seq", "event"};
constexpr std::array<std::string_view, 8> kBeginKeys = {"protocol", "type",        "generation", "oldest_seq",
                                                        "from_seq", "through_seq", "reset",      "truncated"};
constexpr std::array<std::string_view, 4> kEndKeys = {"protocol", "type", "generation", "through_seq"};

// The N keys are distinct, so when all are present among only N members there is no room for an
// extra or a repeated one.
template <std::size_t N>
bool has_exactly(const JsonObject& object, const std::array<std::string_view, N>& keys) {
  return object.size() == N &&
         std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// A JSON integer from 0 to 2^53 - 1, else "invalid " + the key.
Result<std::uint64_t, std::string> sequence_field(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  const std::uint64_t* number = value != nullptr ? value->as_unsigned() : nullptr;
  // A missing key, a value that is no unsigned integer and one above the ceiling share one text.
  if (number == nullptr || *number > kSequenceCeiling) return fail("invalid " + std::string(key));
  return *number;
}

Result<void, std::string> check_bounds(const EventFrame::ReplayBegin& begin) {
  // The sequence fields are at most 2^53 - 1, so through_seq + 1 cannot overflow,
  // and the first line keeps both differences from going below zero.
  const std::uint64_t oldest = begin.oldest_seq, from = begin.from_seq, through = begin.through_seq;
  // from_seq equal to through_seq + 1 announces an empty replay: oldest 5, from 11, through 10
  // holds and means no events. Oldest 1, from 1, through 200 is the largest window, 200 events;
  // through 201 fails. An expired cursor means events were lost, so that reset must come with
  // truncated set.
  const bool holds = oldest >= 1 && from >= 1 && oldest <= from && through != kSequenceCeiling &&
                     from <= through + 1 && through + 1 - from <= kRetainedFrames &&
                     through + 1 - oldest <= kRetainedFrames &&
                     (begin.reset != "cursor_expired" || begin.truncated);
  if (!holds) return fail(std::string("invalid replay bounds"));
  return {};
}

Result<EventFrame, std::string> parse_event(const JsonObject& object, std::string generation) {
  // Runs before the sequence is read, so a frame with both a bad event and a bad seq reports the
  // event's text.
  VORN_TRY(validate_event(*object.find("event")));
  const std::uint64_t seq = VORN_TRY(sequence_field(object, "seq"));
  // sequence_field lets 0 and 2^53 - 1 through, and neither may number an event. The upper limit
  // keeps seq + 1, the number expected next, within kSequenceCeiling.
  if (seq < 1 || seq > kLargestEventSeq) return fail(std::string("invalid event sequence"));
  return EventFrame{EventFrame::Event{std::move(generation), *object.find("event"), seq}};
}

Result<EventFrame, std::string> parse_begin(const JsonObject& object, std::string generation) {
  const std::string* reset = object.find("reset")->as_text();
  if (reset == nullptr) return fail(std::string("invalid reset"));
  if (*reset != "none" && *reset != "cursor_expired" && *reset != "generation_changed") {
    return fail(std::string("invalid replay reset"));
  }
  EventFrame::ReplayBegin begin{std::move(generation), *reset};
  begin.oldest_seq = VORN_TRY(sequence_field(object, "oldest_seq"));
  begin.from_seq = VORN_TRY(sequence_field(object, "from_seq"));
  begin.through_seq = VORN_TRY(sequence_field(object, "through_seq"));
  const bool* truncated = object.find("truncated")->as_flag();
  if (truncated == nullptr) return fail(std::string("invalid truncated"));
  begin.truncated = *truncated;
  // Comes last because it relates the three sequence fields, the reset and the flag to each other,
  // and all must have been read by then.
  VORN_TRY(check_bounds(begin));
  return EventFrame{std::move(begin)};
}

}  // namespace

Result<EventFrame, std::string> parse_event_frame(const JsonValue& value) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return fail(std::string("event frame is not an object"));
  const JsonValue* protocol = object->find("protocol");
  // Checked ahead of the other members, so a frame of another protocol is reported as that and not
  // as one with wrong fields.
  if (protocol == nullptr || protocol->as_text() == nullptr || *protocol->as_text() != kFrameProtocol) {
    return fail(std::string("unsupported event frame protocol"));
  }
  const JsonValue* type = object->find("type");
  if (type == nullptr || !type->is_text()) return fail(std::string("event frame has no type"));
  const JsonValue* generation = object->find("generation");
  if (generation == nullptr || !generation->is_text()) return fail(std::string("event frame has no generation"));
  if (!records::is_uuid_v4_text(*generation->as_text())) return fail(std::string("invalid event frame generation"));

  const std::string& kind = *type->as_text();
  if (kind != "event" && kind != "replay.begin" && kind != "replay.end") {
    return fail(std::string("unsupported event frame type"));
  }
  // The daemon's own wording for a key-set mismatch, kept as it is.
  const bool keys_hold = kind == "event"          ? has_exactly(*object, kEventKeys)
                         : kind == "replay.begin" ? has_exactly(*object, kBeginKeys)
                                                  : has_exactly(*object, kEndKeys);
  if (!keys_hold) return fail(std::string("unknown or missing event-context field"));

  if (kind == "event") return parse_event(*object, *generation->as_text());
  if (kind == "replay.begin") return parse_begin(*object, *generation->as_text());
  // Only replay.end is left. Its through_seq needs just the field's range here; apply_end compares
  // it with the announced one.
  const std::uint64_t through = VORN_TRY(sequence_field(*object, "through_seq"));
  return EventFrame{EventFrame::ReplayEnd{*generation->as_text(), through}};
}

}  // namespace vorn::desktop::events
