/*
 * Binds the members of the two page payloads to their JSON keys and builds the envelope that
 * carries one frame to the pages.
 */
#include "events/payloads.hpp"

#include <utility>

#include "json/record_fields.hpp"

namespace vorn::desktop::events {

// Keep these lines in the order of the struct's members, since the payload's keys are promised in
// that order.
VORN_JSON_FIELDS(EventStateFrame, "struct EventStateFrame",
    json::field<&EventStateFrame::context_id>("context_id"),
    json::field<&EventStateFrame::context_revision>("context_revision"),
    json::field<&EventStateFrame::connection_generation>("connection_generation"),
    json::field<&EventStateFrame::kind>("kind"),
    json::field<&EventStateFrame::state>("state"),
    json::field<&EventStateFrame::code>("code"));

VORN_JSON_FIELDS(EventFrameEnvelope, "struct EventFrameEnvelope",
    json::field<&EventFrameEnvelope::context_id>("context_id"),
    json::field<&EventFrameEnvelope::context_revision>("context_revision"),
    json::field<&EventFrameEnvelope::connection_generation>("connection_generation"),
    json::field<&EventFrameEnvelope::kind>("kind"),
    json::field<&EventFrameEnvelope::frame>("frame"));

// kind is not a parameter: it keeps its default "frame", which sets this payload apart from a
// state one. The frame is taken by value and moved in.
EventFrameEnvelope frame_envelope(std::string_view context_id, std::uint64_t context_revision,
                                  std::uint64_t connection_generation, json::JsonValue frame) {
  EventFrameEnvelope envelope;
  envelope.context_id = std::string(context_id);
  envelope.context_revision = context_revision;
  envelope.connection_generation = connection_generation;
  envelope.frame = std::move(frame);
  return envelope;
}

}  // namespace vorn::desktop::events
