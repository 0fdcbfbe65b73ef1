#pragma once

// The allow-list of daemon events that the framed relay may pass to the pages. An
// event passes whole or not at all: nothing is trimmed, so a field the desktop does
// not know can never reach a page by being left in place. Raw-mode messages never
// come here.

#include <string>

#include "common/result.hpp"
#include "json/value.hpp"

namespace vorn::desktop::events {

// Checks one event object (a frame's "event" member). The first failure wins, in
// this order: not an object; a private field name as a key of any object inside it,
// at any depth and inside arrays ("event contains private field", before anything
// about its type, so an event of an unknown type or with a wrong key set that
// carries one still reports it); "invalid type"; "unknown event type"; "unknown or
// missing event field"; then the type's value rules in their order, each failure
// "invalid " + the field's name. Keeps no state.
[[nodiscard]] Result<void, std::string> validate_event(const json::JsonValue& event);

}  // namespace vorn::desktop::events
