// Fuzzes parse_event_frame and validate_event on every value the strict JSON reader
// yields. An accepted frame's event must pass the allow-list again, and the frame
// must parse again to the same frame from its written text; the allow-list must give
// the same verdict on a value and on the value read back from its text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "events/frame.hpp"
#include "events/validate.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace events = vorn::desktop::events;
namespace json = vorn::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_json_value(text);
  if (!value) return 0;
  auto again = json::parse_json_value(json::to_compact_text(*value));
  if (!again) std::abort();

  const auto verdict = events::validate_event(*value);
  if (verdict != events::validate_event(*again)) std::abort();
  if (const json::JsonValue* event = value->find("event")) (void)events::validate_event(*event);

  auto frame = events::parse_event_frame(*value);
  if (!frame) return 0;
  if (const auto* event = std::get_if<events::EventFrame::Event>(&frame->value)) {
    if (!events::validate_event(event->event)) std::abort();
  }
  auto reparsed = events::parse_event_frame(*again);
  if (!reparsed || !(*reparsed == *frame)) std::abort();
  return 0;
}
