/*
 * Checks what the replay code relies on in the event stream: payload texts, the publisher and
 * barrier, the two locks, the comparison of principals and snapshots, and the context id. Payloads
 * are compared as exact JSON and then passed to deliver_frame, which hands their text to the
 * registered publisher and returns its error. The publisher and the barrier can each be set once
 * per stream, so the tests make their own EventStream.
 */
#include "events/stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/payloads.hpp"
#include "json/reader.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::events {
namespace {

// The large connection generation must come out digit for digit, and a code without a value is
// written as null instead of being left out.
TEST(EventPayloads, are_written_with_their_keys_in_declared_order) {
  EXPECT_EQ(EventStream::state_frame("c-1", 3, 9007199254740991ULL, "reset", "events.gap").to_json(),
            R"({"context_id":"c-1","context_revision":3,"connection_generation":9007199254740991,)"
            R"("kind":"state","state":"reset","code":"events.gap"})");
  EXPECT_EQ(EventStream::state_frame("c-1", 0, 1, "ready", std::nullopt).to_json(),
            R"({"context_id":"c-1","context_revision":0,"connection_generation":1,)"
            R"("kind":"state","state":"ready","code":null})");
  // The frame is the same value as received, its members written in byte order.
  auto frame = json::parse_json_value(R"({"type":"replay.end","through_seq":4, "generation":"g","protocol":"p"})");
  // ASSERT, because the value is dereferenced right after. The input has its type first and a
  // space after a comma, so the output shows both the sorting and the compact form.
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_envelope("c-2", 1, 2, *frame).to_json(),
            R"({"context_id":"c-2","context_revision":1,"connection_generation":2,"kind":"frame",)"
            R"("frame":{"generation":"g","protocol":"p","through_seq":4,"type":"replay.end"}})");
}

TEST(EventStream, delivers_through_the_first_publisher_only_and_refuses_without_one) {
  EventStream stream;
  const auto payload = EventStream::state_frame("c", 0, 0, "ready", std::nullopt);
  // Without a publisher a payload is not dropped silently: the caller gets an error, for state
  // payloads and frame envelopes alike.
  auto missing = stream.deliver_frame(payload);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Events publisher not initialized");
  auto envelope_missing = stream.deliver_frame(frame_envelope("c", 0, 0, json::JsonValue()));
  ASSERT_FALSE(envelope_missing);
  EXPECT_EQ(envelope_missing.error(), "Events publisher not initialized");

  std::vector<std::string> first, second;
  // This publisher fails on purpose. The result of set_publisher speaks only of the registration,
  // and a failed delivery is returned to the caller without the second publisher being tried.
  EXPECT_TRUE(stream.set_publisher([&](std::string text) -> Result<void, std::string> {
    first.push_back(std::move(text));
    return fail(std::string("emit failed"));
  }));
  EXPECT_FALSE(stream.set_publisher([&](std::string text) -> Result<void, std::string> {
    second.push_back(std::move(text));
    return {};
  }));
  auto delivered = stream.deliver_frame(payload);
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), "emit failed");
  EXPECT_EQ(first, std::vector<std::string>{payload.to_json()});
  EXPECT_TRUE(second.empty());
}

TEST(EventStream, barrier_is_set_once) {
  EventStream stream;
  EXPECT_EQ(stream.barrier(), nullptr);
  auto barrier = std::make_shared<IdentityBarrier>("Events identity barrier");
  EXPECT_TRUE(stream.set_barrier(barrier));
  // The second barrier has the same name but is another object, so the pointer comparison below
  // shows that the first one was kept.
  EXPECT_FALSE(stream.set_barrier(std::make_shared<IdentityBarrier>("Events identity barrier")));
  EXPECT_EQ(stream.barrier(), barrier);
}

TEST(EventStreamDeathTest, poisoned_state_and_task_locks_end_the_program_naming_event_stream_state) {
  // In this style the child process runs the test anew from its start instead of continuing from a
  // fork, which suits a program that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Takes the lock, fails while holding it, then takes it again.
  const auto poison_then_take = [](auto take) {
    EventStream stream;
    try {
      // The guard is destroyed while the exception unwinds, and that poisons the lock. The second
      // take, after the catch, is the one that must end the program.
      auto held = take(stream);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    (void)take(stream);
  };
  // The text is matched against what the dying child writes to stderr. Both locks report the same
  // name, so the two checks expect one message.
  EXPECT_DEATH(poison_then_take([](EventStream& s) { return s.lock_state(); }), "lock \"event stream state\" poisoned");
  EXPECT_DEATH(poison_then_take([](EventStream& s) { return s.lock_task(); }), "lock \"event stream state\" poisoned");
}

TEST(EventsPrincipal, equal_only_for_the_same_alternative_and_the_same_four_texts) {
  const PrincipalKnown known{"u", "w", "D", "k="};
  // Changes one text in a copy and leaves known as it was: changed(2) has the device id "Dx" and
  // the other three texts equal.
  auto changed = [&](int field) {
    PrincipalKnown p = known;
    std::string* texts[] = {&p.user_id, &p.workspace_id, &p.device_id, &p.signing_public_key};
    texts[field]->append("x");
    return EventsPrincipal(p);
  };
  EXPECT_EQ(EventsPrincipal(known), EventsPrincipal(PrincipalKnown{"u", "w", "D", "k="}));
  EXPECT_EQ(EventsPrincipal(PrincipalPending{}), EventsPrincipal(PrincipalPending{}));
  for (int field = 0; field < 4; ++field) EXPECT_NE(EventsPrincipal(known), changed(field)) << field;
  EXPECT_NE(EventsPrincipal(PrincipalKnown{"U", "w", "D", "k="}), EventsPrincipal(known));  // byte for byte
  const EventsPrincipal others[] = {PrincipalSignedOut{}, PrincipalPending{}, PrincipalUnavailable{}};
  for (std::size_t i = 0; i < std::size(others); ++i) {
    EXPECT_NE(others[i], EventsPrincipal(known));
    // Compares every pair, so an alternative without data equals itself and neither of the other
    // two.
    for (std::size_t j = 0; j < std::size(others); ++j) EXPECT_EQ(others[i] == others[j], i == j);
  }
}

TEST(RunSnapshot, differs_by_the_token_copy) {
  RunSnapshot a;
  a.connection.base_url = "http://127.0.0.1:27100";
  a.connection.token = SecretBytes(std::string_view("token-1"));
  // The copy is equal first, so the later difference can come from the token alone.
  RunSnapshot b = a;
  EXPECT_EQ(a, b);
  b.connection.token = SecretBytes(std::string_view("token-2"));
  EXPECT_NE(a, b);
}

TEST(ContextId, is_a_lower_case_version_4_uuid_made_once) {
  std::array<unsigned char, 16> ones{};
  ones.fill(0xff);
  // Two places are overwritten whatever the input: the high half of byte 6 becomes 4, and the top
  // two bits of byte 8 become 10. So 0xff turns into 4f and bf, and 0x00 into 40 and 80. In the
  // counting row 0x66 becomes 46, while 0x88 already has the right bits and stays.
  EXPECT_EQ(context_id_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const std::array<unsigned char, 16> zeros{};
  EXPECT_EQ(context_id_text(zeros), "00000000-0000-4000-8000-000000000000");
  const std::array<unsigned char, 16> counting = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(context_id_text(counting), "00112233-4455-4677-8899-aabbccddeeff");

  EventStreamState state;
  ASSERT_TRUE(ensure_context_id(state));
  EXPECT_TRUE(records::is_uuid_v4_text(state.context_id)) << state.context_id;
  const std::string made = state.context_id;
  // The second call finds an id and must keep it, while a fresh state gets one of its own.
  ASSERT_TRUE(ensure_context_id(state));
  EXPECT_EQ(state.context_id, made);
  EventStreamState other;
  ASSERT_TRUE(ensure_context_id(other));
  EXPECT_NE(other.context_id, made);
}

}  // namespace
}  // namespace vorn::desktop::events
