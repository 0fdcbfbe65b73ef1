/*
 * Feeds single frames and whole retained histories to the replay code and compares the exact texts
 * a recording publisher receives, together with the cursor and the shared stream state. Small
 * builders write the daemon's frames, and two more wrap them as the expected payloads, so the
 * checks are plain text comparisons. FramedRun holds one stream, snapshot and cursor for the
 * length of a test, and its cursor carries progress from one applied frame to the next. Its
 * helpers take the state lock themselves, so a test calls them before it locks the state or after
 * that lock's scope has ended.
 */
#include "events/replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/frame.hpp"
#include "events/stream.hpp"
#include "json_edit.hpp"

namespace vorn::desktop::events {
namespace {

using json::JsonValue;
using test_json::parse;

// FramedRun::apply passes kG as the generation the context expects, and the builders default to
// it. kG2 is used wherever a frame or a stored history has to belong to another stream.
constexpr const char* kG = "9f0c1d2e-3b4a-4c5d-8e6f-708192a3b4c5";
constexpr const char* kG2 = "1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d";
using Texts = std::vector<std::string>;

// Frame texts with their members in byte order, so the compact writer gives them back
// byte for byte.
std::string ev(std::uint64_t seq, const char* generation = kG) {
  // The seq goes into the message as well, so two events differ in more than their number: ev(3)
  // has the message "m3" and seq 3.
  return R"({"event":{"at":"2024-05-01T10:00:00Z","level":"info","message":"m)" + std::to_string(seq) +
         R"(","type":"daemon.log"},"generation":")" + generation + R"(","protocol":"vorn-events/v1","seq":)" +
         std::to_string(seq) + R"(,"type":"event"})";
}

// The window from..through is inclusive, and a through one below from announces an empty replay:
// begin(1, 1, 0) promises no events, and begin(5, 11, 10) says nothing came after 10.
std::string begin(std::uint64_t oldest, std::uint64_t from, std::uint64_t through, const char* reset = "none",
                  bool truncated = false, const char* generation = kG) {
  return R"({"from_seq":)" + std::to_string(from) + R"(,"generation":")" + generation + R"(","oldest_seq":)" +
         std::to_string(oldest) + R"(,"protocol":"vorn-events/v1","reset":")" + reset + R"(","through_seq":)" +
         std::to_string(through) + R"(,"truncated":)" + (truncated ? "true" : "false") +
         R"(,"type":"replay.begin"})";
}

// The end has to name the through_seq and the generation of the begin before it; the tests below
// pass another value of either to have it refused.
std::string end(std::uint64_t through, const char* generation = kG) {
  return R"({"generation":")" + std::string(generation) + R"(","protocol":"vorn-events/v1","through_seq":)" +
         std::to_string(through) + R"(,"type":"replay.end"})";
}

// The payloads as the pages must receive them, for the run's snapshot below.
std::string envelope(const std::string& frame) {
  // The envelope keys stand in declared order, not byte order, so the text is joined by hand. The
  // frame is pasted in unchanged, which matches the real output only while the builders write
  // compact text with sorted members.
  return R"({"context_id":"ctx-1","context_revision":2,"connection_generation":7,"kind":"frame","frame":)" +
         frame + "}";
}

// Without a code the payload carries a bare null; a given code is put in quotes.
std::string state_payload(const std::string& state, const char* code = nullptr) {
  return R"({"context_id":"ctx-1","context_revision":2,"connection_generation":7,"kind":"state","state":")" +
         state + R"(","code":)" + (code != nullptr ? "\"" + std::string(code) + "\"" : std::string("null")) + "}";
}

// One connection run over a stream whose publisher records every payload it is handed
// and fails the `fail_at`-th one.
class FramedRun {
 public:
  // The context id, revision and connection generation must match the numbers written into
  // envelope and state_payload. The epoch, token and principal appear in no payload, but they
  // count when a test compares the recorded binding with the snapshot.
  explicit FramedRun(bool with_publisher = true) {
    snapshot.context_id = "ctx-1";
    snapshot.context_revision = 2;
    snapshot.connection_generation = 7;
    snapshot.run_epoch = 5;
    snapshot.connection.token = SecretBytes(std::string_view("daemon-token"));
    snapshot.principal = PrincipalKnown{"u", "w", "D", "k="};
    if (with_publisher) {
      // The publisher captures this, so a FramedRun has to stay where it was constructed; a copied
      // or moved run would still record into the first object.
      stream.set_publisher([this](std::string text) -> Result<void, std::string> {
        // The payload is recorded before the failure is decided, so a refused one is counted too:
        // with fail_at = 3 the third delivery fails and payloads ends with three entries.
        payloads.push_back(std::move(text));
        if (fail_at && payloads.size() == *fail_at) return fail(std::string("emit failed"));
        return {};
      });
    }
  }

  // Applies one frame under "event stream state"; "ok" or the error text.
  std::string apply(const std::string& text) {
    // The raw value is passed on beside the parsed frame. A text that parse_event_frame refuses
    // does not reach the stream, and its "parse: " prefix keeps it apart from an error of
    // apply_event_frame.
    const JsonValue raw = parse(text);
    auto frame = parse_event_frame(raw);
    if (!frame) return "parse: " + frame.error();
    // The lock is held for the whole call, deliveries included, so the publisher runs under it and
    // works on members of the run alone.
    auto state = stream.lock_state();
    auto applied = apply_event_frame(*frame, raw, kG, after, snapshot, cursor, *state, stream);
    return applied ? "ok" : applied.error();
  }

  void apply_all(const Texts& frames) {
    // A failed ASSERT leaves this helper only; the calling test carries on with its own checks.
    for (const auto& frame : frames) ASSERT_EQ(apply(frame), "ok") << frame;
  }

  std::string replay() {
    auto state = stream.lock_state();
    auto replayed = replay_history(stream, *state, snapshot);
    return replayed ? "ok" : replayed.error();
  }

  // A history left by an earlier run: events from..through of `generation`.
  void seed(std::uint64_t from, std::uint64_t through, const char* generation = kG) {
    // Writes the state directly, so nothing is delivered and payloads stays empty. With from above
    // through, as in seed(1, 0), no event is added, yet the generation and last_seq are still set.
    auto state = stream.lock_state();
    state->stream_generation = generation;
    for (std::uint64_t seq = from; seq <= through; ++seq) state->history.push_back(parse(ev(seq, generation)));
    state->last_seq = through;
  }

  Texts history() {
    auto state = stream.lock_state();
    Texts texts;
    for (const auto& frame : state->history) texts.push_back(json::to_compact_text(frame));
    return texts;
  }

  EventStream stream;
  RunSnapshot snapshot;
  ReplayCursor cursor;
  // The last seq the run already has: with 10, the next begin should start at 11. Without a value
  // the replay is expected to start at 1.
  std::optional<std::uint64_t> after;
  Texts payloads;
  std::optional<std::size_t> fail_at;
};

TEST(ApplyEventFrame, a_run_without_resume_point_replays_then_goes_live) {
  FramedRun run;
  // Five frames give six payloads, because the accepted end is followed by a "ready" state. Only
  // after that is event 3 taken as a live one, and the cursor then expects 4.
  run.apply_all({begin(1, 1, 2), ev(1), ev(2), end(2), ev(3)});
  EXPECT_EQ(run.payloads, (Texts{envelope(begin(1, 1, 2)), envelope(ev(1)), envelope(ev(2)), envelope(end(2)),
                                 state_payload("ready"), envelope(ev(3))}));
  EXPECT_EQ(run.history(), (Texts{ev(1), ev(2), ev(3)}));
  auto state = run.stream.lock_state();
  EXPECT_EQ(state->last_seq, 3u);
  EXPECT_FALSE(state->replaying);
  EXPECT_EQ(state->state, "ready");
  EXPECT_EQ(state->code, std::nullopt);
  EXPECT_EQ(state->stream_generation, kG);
  EXPECT_EQ(state->binding, run.snapshot);
  EXPECT_FALSE(state->history_lost);
  EXPECT_TRUE(run.cursor.live);
  EXPECT_EQ(run.cursor.next, 4u);
}

// The resume point and the stored history are set separately, since a begin is judged against the
// first while the second decides whether old events must be dropped.
TEST(ApplyEventFrame, a_replay_begin_is_checked_against_the_resume_point_and_announces_gaps) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> after;
    const char* stored;  // the stream generation left by an earlier run, events 1..10
    std::string frame;
    std::string outcome;
    Texts payloads;
    bool lost = false;  // history_lost afterwards
  };
  const std::string gap = state_payload("reset", "events.gap");
  // With resume point 10 a begin from 11 is seamless, and one from 12 needs truncated and
  // announces a gap. If the oldest seq is 12, event 11 is gone and the begin must say
  // cursor_expired; if it is 11, nothing was lost and the same word is refused. A stored history
  // of another generation gives events.context_changed even where the start at 3 would also be a
  // gap.
  const std::vector<Case> cases = {
      {"late start, untruncated", std::nullopt, nullptr, begin(1, 3, 4), "events.invalid_frame", {}},
      {"late start, truncated", std::nullopt, kG, begin(1, 3, 4, "none", true), "ok",
       {gap, envelope(begin(1, 3, 4, "none", true))}, true},
      {"late start, new generation", std::nullopt, kG2, begin(1, 3, 4, "none", true), "ok",
       {state_payload("reset", "events.context_changed"), envelope(begin(1, 3, 4, "none", true))}, true},
      {"new generation from its start", std::nullopt, kG2, begin(1, 1, 4), "ok",
       {state_payload("reset", "events.context_changed"), envelope(begin(1, 1, 4))}},
      {"cursor_expired without resume point", std::nullopt, nullptr, begin(1, 1, 4, "cursor_expired", true),
       "events.invalid_frame", {}},
      {"resume seamless", 10, kG, begin(5, 11, 14), "ok", {envelope(begin(5, 11, 14))}},
      {"resume seamless, nothing new", 10, kG, begin(5, 11, 10), "ok", {envelope(begin(5, 11, 10))}},
      {"resume from 12, untruncated", 10, kG, begin(5, 12, 14), "events.invalid_frame", {}},
      {"resume from 12, truncated", 10, kG, begin(5, 12, 14, "none", true), "ok",
       {gap, envelope(begin(5, 12, 14, "none", true))}, true},
      {"resume behind the daemon", 10, kG, begin(5, 10, 9), "events.invalid_frame", {}},
      {"resume before the oldest", 10, kG, begin(12, 12, 14, "none", true), "events.invalid_frame", {}},
      {"cursor expired", 10, kG, begin(12, 12, 14, "cursor_expired", true), "ok",
       {gap, envelope(begin(12, 12, 14, "cursor_expired", true))}, true},
      {"cursor not expired", 10, kG, begin(11, 11, 14, "cursor_expired", true), "events.invalid_frame", {}},
      {"generation_changed", 10, kG, begin(1, 1, 4, "generation_changed", true), "events.invalid_frame", {}},
      {"another generation than the context's", std::nullopt, nullptr, begin(1, 1, 4, "none", false, kG2),
       "events.invalid_frame", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedRun run;
    run.after = c.after;
    if (c.stored != nullptr) run.seed(1, 10, c.stored);
    const Texts before = run.history();
    EXPECT_EQ(run.apply(c.frame), c.outcome);
    EXPECT_EQ(run.payloads, c.payloads);
    auto state = run.stream.lock_state();
    if (c.outcome != "ok") {
      // A refused begin must leave the cursor without a generation, as if no begin had come.
      EXPECT_EQ(run.cursor.generation, std::nullopt);
      EXPECT_EQ(state->history.size(), before.size());
      EXPECT_FALSE(state->replaying);
      continue;
    }
    // An accepted begin sends its own envelope and, in some rows, one reset ahead of it, so two
    // payloads mean that the old history was dropped.
    const bool reset = c.payloads.size() == 2;
    EXPECT_EQ(state->history.size(), reset ? 0u : before.size());
    // A reset sets last_seq back to 0, while a seamless resume keeps the 10 left by seed. The
    // replay base takes whichever of the two holds when the begin is accepted.
    EXPECT_EQ(state->last_seq, reset || c.stored == nullptr ? 0u : 10u);
    EXPECT_EQ(state->replay_base, state->last_seq);
    EXPECT_EQ(state->history_lost, c.lost);
    EXPECT_EQ(state->state, "connecting");  // the "reset" was sent, not recorded
    EXPECT_TRUE(state->replaying);
    EXPECT_EQ(state->stream_generation, kG);
    EXPECT_EQ(run.cursor.generation, kG);
  }
}

// Each script brings the run to one phase through accepted frames, and then a single frame out of
// order follows.
TEST(ApplyEventFrame, frames_against_the_order_of_the_run_are_invalid_and_change_nothing) {
  struct Case {
    const char* name;
    Texts script;
    std::string frame;
  };
  // The announced window binds until its end arrives: after begin(1, 1, 1) and event 1, event 2 is
  // refused although it is the next number. A script of begin(1, 1, 0) and end(0) goes live
  // without an event, so its rows test the live rules.
  const std::vector<Case> cases = {
      {"repeated seq", {begin(1, 1, 3), ev(1)}, ev(1)},
      {"gap", {begin(1, 1, 3), ev(1)}, ev(3)},
      {"beyond the announced replay", {begin(1, 1, 1), ev(1)}, ev(2)},
      {"event before any begin", {}, ev(1)},
      {"second begin", {begin(1, 1, 3)}, begin(1, 1, 3)},
      {"second end", {begin(1, 1, 1), ev(1), end(1)}, end(1)},
      {"end before the last announced event", {begin(1, 1, 2), ev(1)}, end(2)},
      {"end of another window", {begin(1, 1, 1), ev(1)}, end(2)},
      {"end of another generation", {begin(1, 1, 1), ev(1)}, end(1, kG2)},
      {"live event of another generation", {begin(1, 1, 0), end(0)}, ev(1, kG2)},
      {"live gap", {begin(1, 1, 0), end(0), ev(1)}, ev(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedRun run;
    run.apply_all(c.script);
    const Texts payloads = run.payloads, history = run.history();
    const ReplayCursor cursor = run.cursor;
    std::uint64_t last_seq = 0;
    std::optional<std::string> recorded;
    {
      // The inner scope releases the lock before apply takes it again below.
      auto state = run.stream.lock_state();
      last_seq = state->last_seq;
      recorded = state->state;
    }
    EXPECT_EQ(run.apply(c.frame), "events.invalid_frame");
    EXPECT_EQ(run.payloads, payloads);
    EXPECT_EQ(run.history(), history);
    EXPECT_EQ(run.cursor.generation, cursor.generation);
    EXPECT_EQ(run.cursor.next, cursor.next);
    EXPECT_EQ(run.cursor.live, cursor.live);
    auto state = run.stream.lock_state();
    EXPECT_EQ(state->last_seq, last_seq);
    EXPECT_EQ(state->state, recorded);
  }
}

TEST(ApplyEventFrame, retention_keeps_the_newest_200_and_never_retains_a_seq_twice) {
  FramedRun run;
  run.apply_all({begin(1, 1, 0), end(0)});
  // Stops at the first refusal, because the seqs after it would no longer follow on and would only
  // repeat the failure.
  for (std::uint64_t seq = 1; seq <= 201; ++seq) ASSERT_EQ(run.apply(ev(seq)), "ok") << seq;
  const Texts history = run.history();
  ASSERT_EQ(history.size(), 200u);
  // Event 201 pushes out event 1, so the 200 kept are 2..201.
  EXPECT_EQ(history.front(), ev(2));
  EXPECT_EQ(history.back(), ev(201));
  // The three are begin, end and "ready"; after them each live event adds one payload.
  EXPECT_EQ(run.payloads.size(), 3u + 201u);
  EXPECT_EQ(run.payloads.back(), envelope(ev(201)));

  // A run that replays what the history holds already delivers it again but keeps one copy.
  FramedRun again;
  again.seed(1, 3);
  again.apply_all({begin(1, 1, 3), ev(1), ev(2), ev(3), end(3), ev(4)});
  EXPECT_EQ(again.payloads.front(), envelope(begin(1, 1, 3)));  // the same generation: no reset
  // Begin, three events, end, "ready" and live event 4 make seven, so the events already held are
  // sent again in full.
  EXPECT_EQ(again.payloads.size(), 7u);
  EXPECT_EQ(again.history(), (Texts{ev(1), ev(2), ev(3), ev(4)}));
}

// The resend opens and closes with "ready" around a begin and end made from the history. The begin
// counts as truncated when the retained events start later than 1, as with 5..7, or when
// history_lost is set, even if nothing is retained.
TEST(ReplayHistory, resends_the_history_as_a_replay_the_desktop_builds) {
  struct Case {
    const char* name;
    std::uint64_t from, through;  // retained events; none when from > through
    std::uint64_t last_seq;
    bool history_lost;
    Texts payloads;
  };
  const std::string ready = state_payload("ready");
  const std::vector<Case> cases = {
      {"empty", 1, 0, 0, false, {ready, envelope(begin(1, 1, 0)), envelope(end(0)), ready}},
      {"empty and lost", 1, 0, 0, true, {ready, envelope(begin(1, 1, 0, "none", true)), envelope(end(0)), ready}},
      {"whole", 1, 3, 3, false,
       {ready, envelope(begin(1, 1, 3)), envelope(ev(1)), envelope(ev(2)), envelope(ev(3)), envelope(end(3)), ready}},
      {"from 5", 5, 7, 7, false,
       {ready, envelope(begin(5, 5, 7, "none", true)), envelope(ev(5)), envelope(ev(6)), envelope(ev(7)),
        envelope(end(7)), ready}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedRun run;
    // The empty rows are seeded too, since this sets the stream generation, without which
    // replay_history refuses.
    run.seed(c.from, c.through);
    {
      auto state = run.stream.lock_state();
      state->last_seq = c.last_seq;
      state->history_lost = c.history_lost;
      // Set beforehand so that the check at the end shows a full resend clearing it.
      state->history_owed = true;
    }
    EXPECT_EQ(run.replay(), "ok");
    EXPECT_EQ(run.payloads, c.payloads);
    EXPECT_FALSE(run.stream.lock_state()->history_owed);
  }
}

// The whole history is checked before the first delivery: even a bad third event leaves payloads
// empty, without the opening "ready".
TEST(ReplayHistory, never_repairs_a_broken_history_and_delivers_nothing) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*breaks)(EventStreamState&);
    std::string outcome;
  };
  // Every row starts from the valid events 5, 6, 7. Erasing index 1 leaves 5, 7, and the replay
  // end put in its place names seq 6, so it is refused for its kind and not for its number. The
  // unparsable frame is the one row whose error is the parser's own text.
  const Case cases[] = {
      {"no stream generation", [](EventStreamState& s) { s.stream_generation.reset(); }, "events.invalid_frame"},
      {"a seq skipped", [](EventStreamState& s) { s.history.erase(s.history.begin() + 1); }, "events.invalid_frame"},
      {"last_seq past the history", [](EventStreamState& s) { s.last_seq = 8; }, "events.invalid_frame"},
      {"another generation", [](EventStreamState& s) { s.stream_generation = kG2; }, "events.invalid_frame"},
      {"a replay frame retained", [](EventStreamState& s) { s.history[1] = parse(end(6)); }, "events.invalid_frame"},
      {"a frame that no longer parses", [](EventStreamState& s) { s.history[2] = parse(R"({"seq":7})"); },
       "unsupported event frame protocol"},
      {"more than 200", [](EventStreamState& s) { s.history.resize(201, s.history.front()); }, "events.invalid_frame"},
      {"last_seq at the ceiling",
       [](EventStreamState& s) {
         // Emptied first, because the events 5..7 would already disagree with such a last_seq and
         // the row would prove nothing new.
         s.history.clear();
         s.last_seq = 9007199254740991ULL;
       },
       "events.invalid_frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedRun run;
    run.seed(5, 7);
    {
      auto state = run.stream.lock_state();
      state->history_owed = true;
      c.breaks(*state);
    }
    EXPECT_EQ(run.replay(), c.outcome);
    EXPECT_TRUE(run.payloads.empty());
    // The refusal leaves the history owed, so the resend is still due.
    EXPECT_TRUE(run.stream.lock_state()->history_owed);
  }
}

TEST(ApplyEventFrame, a_replay_end_resends_an_owed_history) {
  FramedRun run;
  run.stream.lock_state()->history_owed = true;
  run.apply_all({begin(1, 1, 1), ev(1), end(1)});
  const std::string ready = state_payload("ready");
  // The first four payloads belong to the daemon's replay. The second "ready" opens the resend,
  // which here repeats the same window and closes with a third "ready".
  EXPECT_EQ(run.payloads, (Texts{envelope(begin(1, 1, 1)), envelope(ev(1)), envelope(end(1)), ready, ready,
                                 envelope(begin(1, 1, 1)), envelope(ev(1)), envelope(end(1)), ready}));
  EXPECT_FALSE(run.stream.lock_state()->history_owed);
  EXPECT_TRUE(run.cursor.live);
}

TEST(ApplyEventFrame, a_failed_delivery_is_returned_at_once_and_earlier_changes_stay) {
  {
    SCOPED_TRACE("an event");
    FramedRun run;
    // Begin and event 1 are the first two payloads, so the failure hits event 2. The cursor has
    // then moved to 3 and the event is in the history: both are updated before delivery and are
    // not rolled back.
    run.fail_at = 3;
    run.apply_all({begin(1, 1, 2), ev(1)});
    EXPECT_EQ(run.apply(ev(2)), "emit failed");
    EXPECT_EQ(run.cursor.next, 3u);
    EXPECT_EQ(run.history(), (Texts{ev(1), ev(2)}));
  }
  {
    SCOPED_TRACE("the reset of a new generation");
    FramedRun run;
    run.seed(1, 4, kG2);
    run.fail_at = 1;
    // The failing payload is the reset itself. By then the old events and last_seq are cleared,
    // but the new generation is not yet recorded in the state or the cursor.
    EXPECT_EQ(run.apply(begin(1, 1, 1)), "emit failed");
    auto state = run.stream.lock_state();
    EXPECT_TRUE(state->history.empty());
    EXPECT_EQ(state->last_seq, 0u);
    EXPECT_EQ(state->stream_generation, kG2);
    EXPECT_EQ(run.cursor.generation, std::nullopt);
  }
  {
    SCOPED_TRACE("the owed history after replay.end");
    FramedRun run;
    run.stream.lock_state()->history_owed = true;
    run.fail_at = 6;  // begin, event, end, ready; then ready and the built begin
    run.apply_all({begin(1, 1, 1), ev(1)});
    EXPECT_EQ(run.apply(end(1)), "emit failed");
    EXPECT_EQ(run.payloads.size(), 6u);
    // The cursor goes live only after the owed history has been sent, although the state already
    // says "ready" and last_seq counts event 1.
    EXPECT_FALSE(run.cursor.live);
    auto state = run.stream.lock_state();
    EXPECT_TRUE(state->history_owed);
    EXPECT_EQ(state->last_seq, 1u);
    EXPECT_EQ(state->state, "ready");
  }
  {
    SCOPED_TRACE("replay_history");
    FramedRun run;
    run.seed(5, 7);
    run.stream.lock_state()->history_owed = true;
    // The third payload is event 5, after "ready" and the built begin. A resend broken off midway
    // stays owed.
    run.fail_at = 3;
    EXPECT_EQ(run.replay(), "emit failed");
    EXPECT_EQ(run.payloads.size(), 3u);
    EXPECT_TRUE(run.stream.lock_state()->history_owed);
  }
}

TEST(ApplyEventFrame, without_a_publisher_the_first_delivery_fails) {
  FramedRun run(false);
  // A fresh stream needs no reset, so the first delivery is the begin's own envelope. The cursor
  // and the replaying flag are set before it and remain after the error, unlike in the failed
  // reset above.
  EXPECT_EQ(run.apply(begin(1, 1, 1)), "Events publisher not initialized");
  EXPECT_EQ(run.cursor.generation, kG);
  EXPECT_TRUE(run.stream.lock_state()->replaying);
}

}  // namespace
}  // namespace vorn::desktop::events
