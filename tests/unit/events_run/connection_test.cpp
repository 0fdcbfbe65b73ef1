// Framed connection runs over the daemon test program's web socket "/v1/events":
// the request's resume point, the subprotocol check, the read loop's messages and
// close codes, the end of a run inside a replay, the currency checks against a
// changed daemon connection, session or stream, and the wake that ends a run where
// it stands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace run_test {
namespace {

using Texts = std::vector<std::string>;
// The text a run ends with when the connection, session or stream it started under is no longer
// the current one.
const std::string kChanged(daemon::kConnectionChanged);

const std::string kClose1000 = R"({"close":1000})";

class FramedRun : public RunFixture {
 protected:
  // Done here and not in RunFixture, so that UnpublishedRun, which derives from RunFixture
  // directly, can run without a publisher.
  void SetUp() override { install_publisher(); }
};

// Three runs use the three scripts in order: a replay cut after event 18, a resume from the same
// stored point, and a start with no stored point.
TEST_F(FramedRun, the_socket_request_resumes_after_the_stored_point_and_the_end_inside_a_replay_cuts_it) {
  start_daemon(signed_out_route() + events_member({
                                        {text_step(begin(1, 18, 19)), text_step(ev(18)), kClose1000},
                                        {kClose1000},
                                        {kClose1000},
                                    }));
  {
    // Sets the resume point by hand, as if events up to 17 had been applied earlier.
    auto state = stream->lock_state();
    state->stream_generation = kG;
    state->last_seq = 17;
  }
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(payloads(), (Texts{"connecting", "frame replay.begin", "frame event 18", "disconnected"}));
  {
    auto state = stream->lock_state();
    // Event 18 was published, but its replay never reached replay.end. The point stays at 17, so
    // the next run asks for 18 again.
    EXPECT_EQ(state->last_seq, 17U);
    EXPECT_TRUE(state->history.empty()) << "the replayed event beyond the cut is dropped";
    EXPECT_FALSE(state->replaying);
    EXPECT_FALSE(state->binding);
  }
  EXPECT_EQ(delay, std::chrono::seconds(1));
  EXPECT_EQ(run(), "ok");
  // Drops the stored generation and sequence, so the third request carries no "after".
  forget_stream();
  EXPECT_EQ(run(), "ok");
  // %3A is the percent-encoded colon between generation and sequence. The first two targets are
  // equal because the cut replay did not move the point.
  const std::string after = std::string("/v1/events?after=") + kG + "%3A17";
  EXPECT_EQ(socket_targets(), (Texts{after, after, "/v1/events"}));
  ASSERT_TRUE(wait_requests("/v1/events", 3, "SOCKET_END"));
  // The script's close step ended these sockets, so the daemon names itself here.
  for (const auto& ended : requests("/v1/events", "SOCKET_END")) EXPECT_EQ(*ended.find("body")->as_text(), "daemon");
  const auto upgrade = requests("/v1/events").front();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& pair : *upgrade.find("headers")->as_list()) {
    headers.emplace_back(*(*pair.as_list())[0].as_text(), *(*pair.as_list())[1].as_text());
  }
  // A superset match, because the upgrade also carries headers that this test does not care about.
  EXPECT_THAT(headers, ::testing::IsSupersetOf({std::pair<std::string, std::string>{"Authorization", "Bearer token-1"},
                                                {"Sec-WebSocket-Protocol", "vorn-events.v1"}}));
}

// One daemon serves all rows, and each run takes the next script, so the order of the rows is also
// the order of the connections.
TEST_F(FramedRun, messages_and_close_codes_end_the_run_with_their_texts) {
  struct Row {
    std::string what;
    std::vector<std::string> script;
    std::string expected;
    Texts published;
  };
  const std::string ping = R"({"ping":"p"})", pong = R"({"pong":"q"})";
  // In the repeated key row the closing brace is cut off and a second "type" added, so the message
  // is refused for the duplicate although both values agree.
  const std::vector<Row> rows = {
      {"a replay, then live events, pings and pongs among them; close 1000",
       {text_step(begin(1, 1, 2)), text_step(ev(1)), ping, text_step(ev(2)), pong, text_step(end(2)),
        text_step(ev(3)), kClose1000},
       "ok",
       {"connecting", "frame replay.begin", "frame event 1", "frame event 2", "frame replay.end", "ready",
        "frame event 3", "disconnected"}},
      {"close 1013",
       {text_step(begin(1, 1, 1)), text_step(ev(1)), text_step(end(1)), R"({"close":1013})"},
       "events.gap",
       {"connecting", "frame replay.begin", "frame event 1", "frame replay.end", "ready", "reset/events.gap"}},
      {"close 1002", {R"({"close":1002})"}, "events.invalid_frame", {"connecting", "error/events.invalid_frame"}},
      {"a close without a code", {R"({"close":null})"}, "ok", {"connecting", "disconnected"}},
      {"an end without a close frame", {R"({"end":true})"}, "events.disconnected", {"connecting", "disconnected"}},
      {"a binary message", {R"({"binary":"{}"})"}, "events.invalid_frame", {"connecting", "error/events.invalid_frame"}},
      {"{}", {text_step("{}")}, "events.invalid_frame", {"connecting", "error/events.invalid_frame"}},
      {"a repeated key",
       {text_step(begin(1, 1, 1).substr(0, begin(1, 1, 1).size() - 1) + R"(,"type":"replay.begin"})")},
       "events.invalid_frame",
       {"connecting", "error/events.invalid_frame"}},
      {"an event before replay.begin", {text_step(ev(1))}, "events.invalid_frame",
       {"connecting", "error/events.invalid_frame"}},
  };
  std::vector<std::vector<std::string>> scripts;
  for (const auto& row : rows) scripts.push_back(row.script);
  start_daemon(signed_out_route() + events_member(scripts));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this a row would resume from the point the row before it left behind, and its replay
    // starting at 1 would no longer fit.
    forget_stream();
    clear_payloads();
    EXPECT_EQ(run(), row.expected);
    EXPECT_EQ(payloads(), row.published);
    auto state = stream->lock_state();
    // Close 1013 discards what had been applied: event 1 was replayed in full, yet the sequence
    // returns to 0 and history_lost is set.
    if (row.expected == "events.gap") {
      EXPECT_TRUE(state->history.empty());
      EXPECT_EQ(state->last_seq, 0U);
      EXPECT_TRUE(state->history_lost);
    }
    // Only the first row publishes eight payloads. Its two replayed events and the live one are
    // kept; the ping and pong leave no trace in the history.
    if (row.published.size() == 8) {
      EXPECT_EQ(state->history.size(), 3U);
      EXPECT_EQ(state->last_seq, 3U);
    }
  }
  // Every payload names the run's view and the connection's credential epoch.
  const auto epoch_now = epoch();
  for (const auto& text : raw_payloads()) {
    const auto value = vorn::json::parse_json_value(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->find("context_id")->as_text(), stream->lock_state()->context_id);
    // The revision is still 0 because no reset ran; starting a run does not raise it.
    EXPECT_EQ(*value->find("context_revision")->as_unsigned(), 0U);
    EXPECT_EQ(*value->find("connection_generation")->as_unsigned(), epoch_now);
  }
}

struct ProtocolCase {
  std::string what;
  std::string subprotocol;  // the member's JSON value
  std::string expected;
  Texts published;
};

// Runs on FramedRun, so the publisher is installed and the error payloads can be compared.
class SocketProtocol : public FramedRun, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(SocketProtocol, the_reply_must_name_the_subprotocol_first) {
  const auto& c = GetParam();
  // The extra text is spliced into the daemon's JSON member, so it starts with a comma and the
  // case's value must already be JSON: a quoted string or null.
  start_daemon(signed_out_route() +
               events_member({{kClose1000}}, R"(,"subprotocol":)" + c.subprotocol));
  EXPECT_EQ(run(), c.expected);
  EXPECT_EQ(payloads(), c.published);
  // Compares two booleans: the delay must be one second exactly when the run is ok, so a refused
  // reply has to leave the fixture's starting delay untouched.
  EXPECT_EQ(delay == std::chrono::seconds(1), c.expected == "ok") << "the delay is set once the handshake holds";
}

// The comparison is case-sensitive and takes the first name of a list, so "vorn-events.v1, x"
// passes. The case names use underscores because GoogleTest allows no spaces there.
INSTANTIATE_TEST_SUITE_P(
    Replies, SocketProtocol,
    ::testing::Values(
        ProtocolCase{"another_value", R"("vorn-events.v2")", "events.unsupported",
                     {"connecting", "error/events.unsupported"}},
        ProtocolCase{"another_letter_case", R"("Vorn-events.v1")", "events.unsupported",
                     {"connecting", "error/events.unsupported"}},
        ProtocolCase{"none", "null", "events.unsupported", {"connecting", "error/events.unsupported"}},
        ProtocolCase{"first_of_two", R"("vorn-events.v1, x")", "ok", {"connecting", "disconnected"}}),
    [](const ::testing::TestParamInfo<ProtocolCase>& shown) { return shown.param.what; });

// Each row changes one thing the run depends on while it waits for the context reply. The reply
// itself is good, so only the check after it can end the run.
TEST_F(FramedRun, a_change_while_the_context_reply_is_held_ends_the_run_unpublished) {
  struct Row {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Row> rows = {
      {"a status published as stopped, then running",
       [&] {
         // The status ends up as it began, so comparing statuses would miss the change. What
         // remains is the epoch, which publishing raises.
         const auto running = supervisor->status();
         supervisor->publish_status(status_of(daemon::DaemonState::stopped));
         supervisor->publish_status(running);
       }},
      {"vornd.token rewritten", [&] { rewrite_token("token-2"); }},
      {"the session's principal changed", [&] { sessions->set(events::PrincipalPending{}); }},
      {"run_epoch raised", [&] { raise_run_epoch(); }},
  };
  std::string routes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // All routes share one path. The file row-N selects the route for row N, and release-N lets
    // its held reply go.
    routes += std::string(i == 0 ? "" : ",") + R"({"method":"GET","path":"/v1/events/context","body":)" +
              quoted(context_body(kSignedOut)) + R"(,"if_exists":)" +
              quoted((temp.path() / ("row-" + std::to_string(i))).string()) + R"(,"hold_until":)" +
              quoted((temp.path() / ("release-" + std::to_string(i))).string()) + "}";
  }
  start_daemon(R"(,"routes":[)" + routes + "]");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    // The previous row's release file still exists, so its route would answer at once if it stayed
    // selected.
    if (i > 0) std::filesystem::remove(temp.path() / ("row-" + std::to_string(i - 1)));
    write_text(temp.path() / ("row-" + std::to_string(i)), "");
    // The third row leaves the principal pending; each run has to start signed out again, as the
    // context reply says.
    sessions->set(events::PrincipalSignedOut{});
    clear_payloads();
    auto ended = start_run();
    // Requests add up over the rows, hence i + 1. Once this one is seen, the run is waiting for
    // its reply.
    ASSERT_TRUE(wait_requests("/v1/events/context", i + 1));
    // The change must come before the release, or the run could pass its check and open the socket
    // first.
    rows[i].change();
    write_text(temp.path() / ("release-" + std::to_string(i)), "");
    EXPECT_EQ(finish(ended), kChanged);
    EXPECT_EQ(payloads(), Texts{"connecting"});
  }
  EXPECT_TRUE(requests("/v1/events").empty());
}

TEST_F(FramedRun, a_token_rewritten_while_the_socket_is_open_ends_the_run_before_the_next_event) {
  const auto sent = temp.path() / "send";
  start_daemon(signed_out_route() +
               events_member({{text_step(begin(1, 1, 1)), text_step(ev(1)), text_step(end(1)), hold_step(sent),
                               text_step(ev(2))}}));
  auto ended = start_run();
  // Five payloads mean the replay is complete and the daemon is held before event 2.
  ASSERT_EQ(payloads(5).size(), 5U);
  // Rewritten before event 2 is let go, so the run receives the event when its token is already
  // out of date.
  rewrite_token("token-2");
  write_text(sent, "");
  EXPECT_EQ(finish(ended), kChanged);
  EXPECT_EQ(payloads(), (Texts{"connecting", "frame replay.begin", "frame event 1", "frame replay.end", "ready"}));
  EXPECT_EQ(stream->lock_state()->last_seq, 1U) << "event 2 was never applied";
}

// The file is never written, so the daemon sends nothing more and the read could not end by
// itself.
TEST_F(FramedRun, a_wake_ends_a_run_whose_read_is_held) {
  const auto never = temp.path() / "never";
  start_daemon(signed_out_route() +
               events_member({{text_step(begin(1, 1, 1)), text_step(ev(1)), text_step(end(1)), hold_step(never)}}));
  auto ended = start_run();
  ASSERT_EQ(payloads(5).size(), 5U);
  // Raised before the notify, so that the woken run finds its epoch outdated.
  raise_run_epoch();
  stream->wake().notify_all();
  EXPECT_EQ(finish(ended), kChanged);
  EXPECT_FALSE(std::filesystem::exists(never));
  EXPECT_EQ(payloads(), (Texts{"connecting", "frame replay.begin", "frame event 1", "frame replay.end", "ready"}));
}

// Here the wait is inside the handshake: the request has reached the daemon, but no upgrade reply
// comes back. Just "connecting" has been published by then.
TEST_F(FramedRun, a_wake_ends_a_run_whose_upgrade_is_held) {
  const auto never = temp.path() / "never";
  start_daemon(signed_out_route() + events_member({{kClose1000}}, R"(,"hold_until":)" + quoted(never.string())));
  auto ended = start_run();
  ASSERT_TRUE(wait_requests("/v1/events", 1));
  raise_run_epoch();
  stream->wake().notify_all();
  EXPECT_EQ(finish(ended), kChanged);
  EXPECT_FALSE(std::filesystem::exists(never));
  EXPECT_EQ(payloads(), Texts{"connecting"});
}

// The earliest of the three waits: the context request is held, and no socket has been asked for.
TEST_F(FramedRun, a_wake_ends_a_run_whose_context_reply_is_held) {
  const auto never = temp.path() / "never";
  start_daemon(R"(,"routes":[{"method":"GET","path":"/v1/events/context","body":)" +
               quoted(context_body(kSignedOut)) + R"(,"hold_until":)" + quoted(never.string()) + "}]");
  auto ended = start_run();
  ASSERT_TRUE(wait_requests("/v1/events/context", 1));
  raise_run_epoch();
  stream->wake().notify_all();
  EXPECT_EQ(finish(ended), kChanged);
  EXPECT_EQ(payloads(), Texts{"connecting"});
}

// A notify with nobody waiting is not remembered, and the run epoch is unchanged, so the run
// started afterwards goes to its normal end.
TEST_F(FramedRun, a_wake_before_the_announcement_does_not_end_the_run) {
  start_daemon(signed_out_route() + events_member({{kClose1000}}));
  stream->wake().notify_all();
  EXPECT_EQ(run(), "ok");
}

class UnpublishedRun : public RunFixture {};

TEST_F(UnpublishedRun, without_a_publisher_the_run_ends_before_any_request) {
  start_daemon(signed_out_route() + events_member({{kClose1000}}));
  EXPECT_EQ(run(), "Events publisher not initialized");
  // A normal run publishes "connecting" before it asks for the context. With no publisher it must
  // stop there and leave the daemon uncontacted.
  EXPECT_TRUE(requests("/v1/events/context").empty());
  EXPECT_TRUE(requests("/v1/events").empty());
}

}  // namespace
}  // namespace run_test
