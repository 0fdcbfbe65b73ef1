#pragma once

// Frames of the daemon's framed event protocol "vorn-events/v1": one JSON object per
// text message, either an event with its sequence number or one of the two frames
// that bracket a replay of retained events. Parsing is strict: the key set of each
// frame type is exact and every value is checked before anything is built.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "json/value.hpp"

namespace vorn::desktop::events {

inline constexpr std::string_view kFrameProtocol = "vorn-events/v1";
// 2^53 - 1: the largest sequence value a frame may carry; the largest event
// sequence is one below it.
inline constexpr std::uint64_t kSequenceCeiling = 9007199254740991ULL;
inline constexpr std::uint64_t kLargestEventSeq = kSequenceCeiling - 1;
// Events the daemon retains and may replay, and the frames the desktop retains.
inline constexpr std::uint64_t kRetainedFrames = 200;

struct EventFrame {
  struct Event {
    std::string generation;
    json::JsonValue event;  // accepted by validate_event
    std::uint64_t seq = 0;  // 1 to kLargestEventSeq
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct ReplayBegin {
    std::string generation;
    std::string reset;  // "none", "cursor_expired" or "generation_changed"
    std::uint64_t oldest_seq = 0;
    std::uint64_t from_seq = 0;
    std::uint64_t through_seq = 0;
    bool truncated = false;
    friend bool operator==(const ReplayBegin&, const ReplayBegin&) = default;
  };
  struct ReplayEnd {
    std::string generation;
    std::uint64_t through_seq = 0;
    friend bool operator==(const ReplayEnd&, const ReplayEnd&) = default;
  };

  std::variant<Event, ReplayBegin, ReplayEnd> value;
  friend bool operator==(const EventFrame&, const EventFrame&) = default;
};

// One decoded message as a frame, or the first failure's text. The generation must
// be a lower-case UUID of version 4; an event's "event" member goes through
// validate_event, whose text is returned as it is; a replay.begin must announce a
// window the daemon can hold (at most 200 events, beginning at or after its oldest
// retained one).
[[nodiscard]] Result<EventFrame, std::string> parse_event_frame(const json::JsonValue& value);

}  // namespace vorn::desktop::events
