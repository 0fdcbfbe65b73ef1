// The relay task and the pages' subscriptions over the daemon test program: the
// modes and their refusals, the raw run's messages, the passes without a daemon, the
// back-off in test time, the announcement to a later framed subscription, reset,
// stop, and the session manager's transition callback as the shell wires it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "relay_fixture.hpp"
#include "session/session_manager.hpp"

namespace relay_test {
namespace {

using ::testing::ElementsAre;

// Debug lines are compared whole, with level and log target in front, so the tests below put this
// prefix before each expected text.
const std::string kDebug = "DEBUG vorn_desktop_lib::events: ";
// command() puts "error " before the answer's JSON, so the quotes around the code belong to the
// compared text.
const std::string kUnsupported = R"(error "events.unsupported")";

// Adds a matcher for retry lines, whose middle part holds an error text that the tests do not want
// to spell out.
class Relay : public RelayFixture {
 protected:
  // "event stream: " + a text beginning with `start` + "; retrying in Ns".
  bool logged_retry(const std::string& start, int seconds) {
    // Looks at the lines captured so far and does not wait. A caller must first wait for the retry
    // sleep, or poll this through wait_until.
    for (const auto& line : log.lines()) {
      if (line.starts_with(kDebug + "event stream: " + start) &&
          line.ends_with("; retrying in " + std::to_string(seconds) + "s")) {
        return true;
      }
    }
    return false;
  }
};

// The first subscription fixes the relay's mode. A refused one must leave that mode and the
// running relay as they were, and another mode is accepted after an unsubscribe.
TEST_F(Relay, a_subscription_for_another_mode_is_refused_until_the_relay_stops) {
  start_daemon(signed_out_route() + events_member({}));
  EXPECT_EQ(framed(), "ok null");
  ASSERT_TRUE(wait_requests("/v1/events", 1));
  // No protocol means the raw mode, which cannot share a framed relay. The next line names a
  // protocol that is refused in framed mode and, further down, in raw mode too.
  EXPECT_EQ(subscribe(), kUnsupported);
  EXPECT_EQ(subscribe(std::string("vorn-events/v2")), kUnsupported);
  EXPECT_EQ(stream->lock_state()->mode, events::RelayMode::Framed);
  EXPECT_EQ(command("events_unsubscribe"), "ok null");
  // Polled for, because the line need not be there yet when the unsubscribe command answers.
  EXPECT_TRUE(logged_soon(kDebug + "event relay stopped"));

  EXPECT_EQ(subscribe(), "ok null");
  EXPECT_TRUE(logged(kDebug + "event relay started (Raw)"));
  EXPECT_EQ(stream->lock_state()->mode, events::RelayMode::Raw);
  EXPECT_EQ(framed(), kUnsupported);
  EXPECT_EQ(subscribe(std::string("vorn-events/v2")), kUnsupported);
  EXPECT_EQ(subscribe(), "ok null") << "a second raw page shares the relay";
  EXPECT_EQ(command("events_unsubscribe"), "ok null");
  // Two raw subscriptions were accepted before the single unsubscribe, yet the framed one
  // succeeds: one unsubscribe stops the relay, however many pages share it.
  EXPECT_EQ(framed(), "ok null");
  EXPECT_TRUE(logged(kDebug + "event relay started (Framed)"));
}

// The daemon plays one inner script per connection: the first ends with close 1000, the second
// drops the socket without a close frame.
TEST_F(Relay, the_raw_run_emits_each_text_message_and_skips_the_rest) {
  start_daemon(events_member({{text_step("hello"), R"({"binary":"b"})", R"({"ping":"p"})", text_step("{\"n\":2}"),
                               kClose1000},
                              {R"({"end":true})"}}));
  EXPECT_EQ(subscribe(), "ok null");
  // The payload is the message encoded as a JSON string, so {"n":2} arrives quoted and with its
  // inner quotes escaped. A forwarded binary message or ping would show up between the two.
  EXPECT_THAT(emitted(2), ElementsAre(R"(daemon:event "hello")", R"(daemon:event "{\"n\":2}")"));
  EXPECT_TRUE(logged_soon(kDebug + "event stream closed by the daemon"));
  EXPECT_TRUE(logged(kDebug + "event stream connected"));
  // The raw upgrade names no subprotocol.
  const auto upgrade = requests("/v1/events").front();
  // Headers are recorded as a list of [name, value] pairs, so element 0 is the name.
  for (const auto& pair : *upgrade.find("headers")->as_list()) {
    EXPECT_NE(*(*pair.as_list())[0].as_text(), "Sec-WebSocket-Protocol");
  }
  // A normal close is followed by a one-second wait as well. Moving the clock before that sleep is
  // pending would not end it, and the second connection would never be made.
  ASSERT_TRUE(sleep_pending(milliseconds(1000)));
  clock->advance(milliseconds(1000));
  EXPECT_TRUE(wait_until([&] { return logged_retry("websocket read: ", 1); }))
      << "an end without a close frame is a read error";
  EXPECT_TRUE(payloads().empty()) << "a raw relay sends no frames";
}

// With no daemon started, passes repeat every second, but the page hears of it again only when the
// supervisor's epoch has changed.
TEST_F(Relay, without_a_daemon_disconnected_is_sent_once_per_connection_generation) {
  EXPECT_EQ(framed(), "ok null");
  EXPECT_EQ(payloads(1), Texts{"disconnected"});
  // Each round waits for the sleep that ends a pass before it moves the clock. The length stays at
  // 1000 ms, so passes without a daemon do not double the delay.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(sleep_pending(milliseconds(1000)));
    clock->advance(milliseconds(1000));
  }
  // This sleep follows the pass set off by the last advance, so a repeated "disconnected" would
  // already be among the payloads.
  ASSERT_TRUE(sleep_pending(milliseconds(1000)));
  EXPECT_EQ(payloads(), Texts{"disconnected"});
  const auto first = vorn::json::parse_json_value(raw_payloads()[0]);
  EXPECT_EQ(*first->find("connection_generation")->as_unsigned(), supervisor->connection().epoch);

  // Publishing a status raises the epoch. The next pass therefore sends a second "disconnected"
  // with the new number, while the context_id stays the same.
  const std::uint64_t before = supervisor->connection().epoch;
  supervisor->publish_status(status_of(daemon::DaemonState::stopped));
  ASSERT_GT(supervisor->connection().epoch, before);
  clock->advance(milliseconds(1000));
  EXPECT_EQ(payloads(2), (Texts{"disconnected", "disconnected"}));
  const auto second = vorn::json::parse_json_value(raw_payloads()[1]);
  EXPECT_EQ(*second->find("connection_generation")->as_unsigned(), supervisor->connection().epoch);
  EXPECT_EQ(*second->find("context_id")->as_text(), *first->find("context_id")->as_text());
}

// The daemon answers the first three upgrades with 503 and lets the fourth through, which then
// closes with 1000.
TEST_F(Relay, failed_connections_back_off_and_an_open_one_or_a_wake_brings_the_delay_back) {
  start_daemon(events_member({{kClose1000}}, R"(,"status":503,"refusals":3)"));
  EXPECT_EQ(subscribe(), "ok null");
  // The delay doubles after each failure: 1, 2, then 4 seconds. Waiting for the exact length
  // before advancing checks the delay itself, not just the logged text.
  for (const int seconds : {1, 2, 4}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(sleep_pending(milliseconds(seconds * 1000)));
    EXPECT_TRUE(logged_retry("websocket connect: ", seconds)) << ::testing::PrintToString(log.lines());
    clock->advance(milliseconds(seconds * 1000));
  }
  EXPECT_TRUE(logged_soon(kDebug + "event stream closed by the daemon"));
  // Without the return to one second the wait after the fourth connection would be 8 seconds, and
  // this sleep would not be found.
  EXPECT_TRUE(sleep_pending(milliseconds(1000)));
  EXPECT_EQ(requests("/v1/events").size(), 4U);
}

// Here every upgrade reached by the test is refused, so no successful connection can bring the
// delay back; only the wake can.
TEST_F(Relay, a_wake_ends_a_framed_wait_at_once_and_the_next_delay_is_one_second) {
  start_daemon(signed_out_route() + events_member({}, R"(,"status":503)"));
  EXPECT_EQ(framed(), "ok null");
  ASSERT_TRUE(sleep_pending(milliseconds(1000)));
  clock->advance(milliseconds(1000));
  ASSERT_TRUE(sleep_pending(milliseconds(2000)));
  const auto at = clock->now();
  // Two seconds of test time are still due, so the third request can come only from the wake. Had
  // the delay gone on doubling, the next sleep would be 4 seconds.
  stream->wake().notify_all();
  ASSERT_TRUE(wait_requests("/v1/events", 3));
  EXPECT_TRUE(sleep_pending(milliseconds(1000)));
  EXPECT_EQ(clock->now(), at) << "no test time passed";
}

TEST_F(Relay, a_later_framed_subscription_gets_the_history_when_the_stream_is_ready) {
  // The daemon's script stops at hold_step until this file exists, which keeps the replay open
  // after event 1 for as long as the test needs.
  const auto released = temp.path() / "released";
  start_daemon(signed_out_route() + events_member({{text_step(begin(1, 1, 2)), text_step(ev(1)), hold_step(released),
                                                    text_step(ev(2)), text_step(end(2)),
                                                    hold_step("/nonexistent/never")}}));
  EXPECT_EQ(framed(), "ok null");
  const Texts replaying = {"connecting", "frame replay.begin", "frame event 1"};
  ASSERT_EQ(payloads(replaying.size()), replaying);
  // Inside the replay: the history follows the next replay.end.
  EXPECT_EQ(framed(), "ok null");
  // The second subscription is accepted but sends nothing yet: a history sent now would lack event
  // 2 and break into the running replay.
  EXPECT_EQ(payloads(), replaying);
  write_text(released, "");
  // The history opens and closes with "ready". Sent after the live replay, it gives two "ready" in
  // a row: 3 payloads before the release, 3 to finish the replay, then these 6.
  const Texts history = {"ready", "frame replay.begin", "frame event 1", "frame event 2", "frame replay.end", "ready"};
  Texts after = replaying;
  after.insert(after.end(), {"frame event 2", "frame replay.end", "ready"});
  after.insert(after.end(), history.begin(), history.end());
  EXPECT_EQ(payloads(after.size()), after);

  // Ready: the history at once.
  clear_payloads();
  EXPECT_EQ(framed(), "ok null");
  // Read without waiting for a count, since the history must be out before the command returns.
  EXPECT_EQ(payloads(), history);

  // The connection changed: "disconnected" and a new run.
  clear_payloads();
  // The new token makes the open run outdated. The subscription itself notices this, so
  // "disconnected" is sent in place of the history.
  rewrite_token("token-2");
  EXPECT_EQ(framed(), "ok null");
  EXPECT_EQ(payloads(), Texts{"disconnected"});
  EXPECT_TRUE(sleep_pending(milliseconds(1000))) << "the run ended by the wake waits a second";
  clock->advance(milliseconds(1000));
  EXPECT_TRUE(wait_requests("/v1/events", 2));
}

// Calls reset directly and sets the mode by hand, so no relay task runs and each payload comes
// from a reset call.
TEST_F(Relay, reset_announces_the_view_in_framed_mode_only) {
  const auto frame = [&](std::size_t i) { return vorn::json::parse_json_value(raw_payloads().at(i)).value(); };
  stream->reset(true);
  EXPECT_TRUE(payloads().empty()) << "a stopped stream sends nothing";
  // The revision rises even while nothing is sent, which is why the first announced reset further
  // down carries 2 and not 1.
  EXPECT_EQ(stream->lock_state()->context_revision, 1U);

  stream->lock_state()->mode = events::RelayMode::Framed;
  // reset(false) sends "disconnected" and leaves the revision alone; reset(true) raises it and
  // takes a new context_id.
  stream->reset(false);
  stream->reset(true);
  ASSERT_EQ(payloads(2), (Texts{"disconnected", "reset/events.context_changed"}));
  EXPECT_EQ(*frame(1).find("context_revision")->as_unsigned(), 2U);
  EXPECT_NE(*frame(1).find("context_id")->as_text(), *frame(0).find("context_id")->as_text());
  {
    // The block releases the state lock before reset runs on the same state.
    auto state = stream->lock_state();
    EXPECT_FALSE(state->revision_exhausted);
    // This is 2^53 - 1, the highest revision. The next reset(true) is still announced, but keeps
    // the number and the context_id and sets revision_exhausted.
    state->context_revision = 9007199254740991ULL;
  }
  const std::string id = *frame(1).find("context_id")->as_text();
  stream->reset(true);
  ASSERT_EQ(payloads(3).back(), "reset/events.context_changed");
  EXPECT_EQ(*frame(2).find("context_revision")->as_unsigned(), 9007199254740991ULL);
  EXPECT_EQ(*frame(2).find("context_id")->as_text(), id);
  EXPECT_TRUE(stream->lock_state()->revision_exhausted);

  stream->lock_state()->mode = events::RelayMode::Raw;
  stream->reset(true);
  stream->reset(false);
  EXPECT_EQ(payloads().size(), 3U);
}

// A bare stream has no publisher. The failed send becomes one warning, and the revision and state
// change all the same.
TEST(RelayReset, without_a_publisher_logs_the_warning_and_carries_on) {
  CapturedLog log;
  events::EventStream stream;
  stream.lock_state()->mode = events::RelayMode::Framed;
  stream.reset(true);
  EXPECT_THAT(log.lines(), ElementsAre("WARN  vorn_desktop_lib::events: emit daemon:event-frame: "
                                       "Events publisher not initialized"));
  EXPECT_EQ(stream.lock_state()->context_revision, 1U);
  EXPECT_EQ(*stream.lock_state()->state, "reset");
}

// The daemon has two scripts: a full replay for the connection that is stopped, and an empty one
// for the subscription made afterwards.
TEST_F(Relay, stop_ends_the_open_socket_silently_and_keeps_the_view) {
  const auto ready_frames = Texts{"connecting", "frame replay.begin", "frame event 1", "frame replay.end", "ready"};
  start_daemon(signed_out_route() +
               events_member({{text_step(begin(1, 1, 1)), text_step(ev(1)), text_step(end(1))}, {}}));
  EXPECT_EQ(framed(), "ok null");
  ASSERT_EQ(payloads(ready_frames.size()), ready_frames);
  const std::string id = stream->lock_state()->context_id;
  stop_relay();
  // The daemon records which side ended the socket. "client" shows that the relay closed it; the
  // script itself has no close step.
  ASSERT_TRUE(wait_requests("/v1/events", 1, "SOCKET_END"));
  EXPECT_EQ(*requests("/v1/events", "SOCKET_END").front().find("body")->as_text(), "client");
  EXPECT_EQ(payloads(), ready_frames) << "no frame after the stop";
  {
    // Stopping clears the history and the state text but not the context_id, which the next run's
    // "connecting" must carry again.
    auto state = stream->lock_state();
    EXPECT_EQ(state->mode, events::RelayMode::Stopped);
    EXPECT_TRUE(state->history.empty());
    EXPECT_FALSE(state->state);
  }
  EXPECT_EQ(framed(), "ok null");
  ASSERT_TRUE(wait_requests("/v1/events", 2));
  EXPECT_EQ(payloads(ready_frames.size() + 1).back(), "connecting");
  EXPECT_EQ(*vorn::json::parse_json_value(raw_payloads().back())->find("context_id")->as_text(), id);
}

// The script ends after one message without closing, so the socket stays open until stop_relay.
TEST_F(Relay, stop_ends_an_open_raw_socket) {
  start_daemon(events_member({{text_step("a")}}));
  EXPECT_EQ(subscribe(), "ok null");
  ASSERT_EQ(emitted(1), Texts{R"(daemon:event "a")"});
  stop_relay();
  ASSERT_TRUE(wait_requests("/v1/events", 1, "SOCKET_END"));
  EXPECT_EQ(*requests("/v1/events", "SOCKET_END").front().find("body")->as_text(), "client");
  EXPECT_EQ(stream->lock_state()->mode, events::RelayMode::Stopped);
}

// The callback is taken from the session manager as wired and called by hand: false and true give
// the same payloads as reset(false) and reset(true).
TEST_F(Relay, the_shells_transition_callback_resets_the_stream) {
  desktop::session::SessionManager manager{desktop::session::SessionManager::Parts{}};
  ASSERT_TRUE(desktop::wire_event_stream(stream, manager, host));
  ASSERT_NE(manager.principal_listener(), nullptr);
  const events::TransitionCallback& transition = *manager.principal_listener();
  ASSERT_TRUE(transition);
  stream->lock_state()->mode = events::RelayMode::Framed;
  transition(false);
  transition(true);
  EXPECT_EQ(payloads(2), (Texts{"disconnected", "reset/events.context_changed"}));
  EXPECT_EQ(stream->lock_state()->context_revision, 1U);
  // The transition can be installed once; a second wiring returns an error.
  EXPECT_EQ(desktop::wire_event_stream(stream, manager, host).error(), "Events transition already installed");
}

}  // namespace
}  // namespace relay_test
