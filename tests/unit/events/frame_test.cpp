/*
 * Checks how parsed JSON becomes an event frame, or an error text when it is refused. Small
 * builders write the three frame types as text, which the tests parse and pass to
 * parse_event_frame. One test compares the built values, and the other holds a table of single and
 * combined faults. The combined ones fix which check answers first, so reordering the checks
 * changes the expected texts.
 */
#include "events/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_edit.hpp"

namespace vorn::desktop::events {
namespace {

using json::JsonValue;
using test_json::parse;
using test_json::with;
using test_json::without;

// A lowercase version 4 UUID; the table refuses the same value in capitals and one with version
// digit 1.
constexpr const char* kGeneration = "9f0c1d2e-3b4a-4c5d-8e6f-708192a3b4c5";
const std::string kEventValue =
    R"({"at":"2024-05-01T10:00:00Z","level":"info","message":"m","type":"daemon.log"})";

// The sequence is passed as JSON text, not as a number, so that cases can write 1.5, a quoted 1 or
// a value beyond the accepted range.
std::string event_frame(const std::string& seq) {
  return R"({"protocol":"vorn-events/v1","type":"event","generation":")" + std::string(kGeneration) +
         R"(","seq":)" + seq + R"(,"event":)" + kEventValue + "}";
}

// The reset and truncated arguments are raw JSON as well, so a reset string must bring its own
// quotes.
std::string begin_frame(const std::string& oldest, const std::string& from, const std::string& through,
                        const std::string& reset = R"("none")", const std::string& truncated = "false") {
  return R"({"protocol":"vorn-events/v1","type":"replay.begin","generation":")" + std::string(kGeneration) +
         R"(","oldest_seq":)" + oldest + R"(,"from_seq":)" + from + R"(,"through_seq":)" + through +
         R"(,"reset":)" + reset + R"(,"truncated":)" + truncated + "}";
}

std::string end_frame(const std::string& through) {
  return R"({"protocol":"vorn-events/v1","type":"replay.end","generation":")" + std::string(kGeneration) +
         R"(","through_seq":)" + through + "}";
}

// Reduces a parse to one string, so accepted and refused frames fit the same table.
std::string frame_verdict(const std::string& text) {
  auto frame = parse_event_frame(parse(text));
  return frame ? "ok" : frame.error();
}

TEST(ParseEventFrame, builds_each_frame_type_from_its_members) {
  // 9007199254740990 is 2^53 - 2, the highest event sequence accepted; the table refuses the next
  // number.
  auto event = parse_event_frame(parse(event_frame("9007199254740990")));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->value, (EventFrame{EventFrame::Event{kGeneration, parse(kEventValue), 9007199254740990ULL}}.value));

  // The struct takes reset before the three sequence numbers, unlike the order on the wire. Using
  // 3, 4 and 9 exposes a swap between them.
  auto begin = parse_event_frame(parse(begin_frame("3", "4", "9", R"("cursor_expired")", "true")));
  ASSERT_TRUE(begin) << begin.error();
  EXPECT_EQ(begin->value, (EventFrame{EventFrame::ReplayBegin{kGeneration, "cursor_expired", 3, 4, 9, true}}.value));

  auto end = parse_event_frame(parse(end_frame("0")));
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->value, (EventFrame{EventFrame::ReplayEnd{kGeneration, 0}}.value));
}

TEST(ParseEventFrame, refuses_in_the_order_of_its_checks) {
  struct Case {
    std::string frame;
    std::string expected;
  };
  const std::string e = event_frame("1");
  // Rows with two faults show the order: protocol before type, generation before an unsupported
  // type, that before unknown fields, reset before the sequence numbers, and truncated before the
  // bounds. In the bounds, from_seq may be one past through_seq (5 after 4), which means nothing
  // to replay, but not two. The limit of 200 counts from oldest_seq: 1 to 200 passes, and 1 to 201
  // fails even when from_seq is 150. An expired cursor must also be marked truncated, while a
  // changed generation need not be. 2^53 fails as a number, and 2^53 - 1 only as an event sequence
  // or replay bound.
  const std::vector<Case> cases = {
      {"[]", "event frame is not an object"},
      {with(e, "x", "1"), "unknown or missing event-context field"},
      {without(e, "event"), "unknown or missing event-context field"},
      {with(end_frame("1"), "seq", "1"), "unknown or missing event-context field"},
      {with(e, "protocol", R"("vorn-events/v2")"), "unsupported event frame protocol"},
      {with(e, "protocol", "1"), "unsupported event frame protocol"},
      {without(without(e, "protocol"), "type"), "unsupported event frame protocol"},
      {without(e, "type"), "event frame has no type"},
      {with(e, "type", "1"), "event frame has no type"},
      {without(e, "generation"), "event frame has no generation"},
      {with(e, "generation", R"("9F0C1D2E-3B4A-4C5D-8E6F-708192A3B4C5")"), "invalid event frame generation"},
      {with(e, "generation", R"("9f0c1d2e-3b4a-1c5d-8e6f-708192a3b4c5")"), "invalid event frame generation"},
      {with(with(e, "generation", R"("x")"), "type", R"("replay.middle")"), "invalid event frame generation"},
      {with(e, "type", R"("replay.middle")"), "unsupported event frame type"},
      {with(with(e, "x", "1"), "type", R"("replay.middle")"), "unsupported event frame type"},
      {with(e, "event", R"({"type":"daemon.log","token":"t"})"), "event contains private field"},
      {with(with(e, "event", "[]"), "seq", "0"), "event is not an object"},
      {event_frame("0"), "invalid event sequence"},
      {event_frame("9007199254740991"), "invalid event sequence"},
      {event_frame("9007199254740992"), "invalid seq"},
      {event_frame("1.5"), "invalid seq"},
      {event_frame("-1"), "invalid seq"},
      {event_frame(R"("1")"), "invalid seq"},
      {end_frame("-1"), "invalid through_seq"},
      {end_frame("9007199254740991"), "ok"},
      {begin_frame("1", "5", "4"), "ok"},
      {begin_frame("1", "1", "200"), "ok"},
      {begin_frame("1", "6", "4"), "invalid replay bounds"},
      {begin_frame("1", "1", "201"), "invalid replay bounds"},
      {begin_frame("1", "150", "201"), "invalid replay bounds"},
      {begin_frame("0", "1", "4"), "invalid replay bounds"},
      {begin_frame("1", "0", "4"), "invalid replay bounds"},
      {begin_frame("3", "2", "4"), "invalid replay bounds"},
      {begin_frame("9007199254740900", "9007199254740991", "9007199254740991"), "invalid replay bounds"},
      {begin_frame("1", "1", "4", R"("cursor_expired")", "false"), "invalid replay bounds"},
      {begin_frame("1", "1", "4", R"("generation_changed")", "false"), "ok"},
      {begin_frame("1", "1", "4", "5"), "invalid reset"},
      {begin_frame("1", "1", "4", R"("x")"), "invalid replay reset"},
      {begin_frame("-1", "1", "4", R"("x")"), "invalid replay reset"},
      {begin_frame("1.0", "1", "4"), "invalid oldest_seq"},
      {begin_frame("1", R"("x")", "4"), "invalid from_seq"},
      {begin_frame("1", "1", "9007199254740992"), "invalid through_seq"},
      {begin_frame("1", "1", "4", R"("none")", R"("no")"), "invalid truncated"},
      {begin_frame("0", "1", "4", R"("none")", R"("no")"), "invalid truncated"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_verdict(c.frame), c.expected) << c.frame;
}

}  // namespace
}  // namespace vorn::desktop::events
