#pragma once

// The two payloads of the pages' "daemon:event-frame" event, written as compact JSON
// with their keys in the order declared here. Every payload names the view it
// belongs to (context_id and context_revision) and the daemon connection generation,
// so a page drops what is not meant for its current view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"

namespace vorn::desktop::events {

// A state of the stream: "connecting", "ready", "reset", "error" or "disconnected",
// with its code ("events.gap", "events.context_changed", "events.invalid_frame",
// "events.unsupported") or null.
struct EventStateFrame {
  std::string context_id;
  std::uint64_t context_revision = 0;
  std::uint64_t connection_generation = 0;
  std::string kind = "state";
  std::string state;
  std::optional<std::string> code;
  VORN_JSON_RECORD(EventStateFrame);
};

// One frame: as received (the same value, written by the compact writer with its
// members in byte order) or one the desktop built for a replay of its history.
struct EventFrameEnvelope {
  std::string context_id;
  std::uint64_t context_revision = 0;
  std::uint64_t connection_generation = 0;
  std::string kind = "frame";
  json::JsonValue frame;
  VORN_JSON_RECORD(EventFrameEnvelope);
};

[[nodiscard]] EventFrameEnvelope frame_envelope(std::string_view context_id, std::uint64_t context_revision,
                                                std::uint64_t connection_generation, json::JsonValue frame);

}  // namespace vorn::desktop::events
