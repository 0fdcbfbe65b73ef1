// The daemon session companions: the two views of the daemon's session state over
// a scripted session manager, the daemon sign-out through daemon_call against the
// daemon test program run as the Supervisor's tracked child (its statuses, the time
// limit on test time, a connection that changes while the reply is held back, a
// closed port, and the request as the daemon recorded it), and the settlement of a
// command-line logout.

#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "json/reader.hpp"
#include "native_transport/native_host.hpp"
#include "run_task.hpp"
#include "session_double.hpp"
#include "start_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;
using namespace vorn::desktop::native_transport;

// The token is written first because chmod needs the file to exist. Mode 0600 then leaves it
// readable and writable by its owner alone.
void write_token(const fs::path& home, const std::string& token) {
  write_text(home / "vornd.token", token);
  ::chmod((home / "vornd.token").c_str(), 0600);
}

// The target is matched with a space before it and a colon and space after it. Searching for
// vorn_desktop_lib therefore does not match a line from vorn_desktop_lib::native_transport, where
// a second colon follows the first.
bool no_line_of(const CapturedLog& log, std::string_view target) {
  for (const auto& line : log.lines()) {
    if (line.find(" " + std::string(target) + ": ") != std::string::npos) return false;
  }
  return true;
}

// Over an adopted stand-in daemon that verifies, with a token: a connection can be
// had, and the session state comes from the scripted session manager.
class SessionLookups : public ::testing::Test, public SupervisionFixture {
 protected:
  SessionLookups() {
    objects.manage<SessionManager>(session);
    objects.manage(std::make_shared<api::ApiClient>());
  }
  // The adopted daemon and the running status are set under one lock, so no reader sees one
  // without the other. Both carry the same URL and the same pid, 42.
  void daemon_running() {
    write_token(home.path(), "secret-token");
    auto state = supervisor->lock_state();
    state->adopted = std::make_shared<FakeAdopted>(42, kUrl, "generation");
    state->status = status_of(daemon::DaemonState::running, kUrl);
    state->status.pid = 42;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(io, std::move(task));
  }

  static constexpr const char* kUrl = "http://127.0.0.1:27999";
  std::shared_ptr<SessionDouble> session = std::make_shared<SessionDouble>();
  boost::asio::io_context io;
  // Receives the address of objects, which belongs to a base class and is therefore built before
  // the host and destroyed after it.
  NativeHost host{{&objects, app().blocking, "0.3.21"}};
};

TEST_F(SessionLookups, identity_and_markers_keep_what_the_session_manager_asks_for) {
  daemon_running();
  DaemonSessionStatus signed_out;
  signed_out.state = "signed_out";
  signed_out.device_id = "DEVICE";
  signed_out.sign_pub = "PUB";
  signed_out.logout_seq = 7;
  session->state = signed_out;
  auto identity = run(host.daemon_session_identity());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_id, "DEVICE");
  EXPECT_EQ(identity->sign_pub, "PUB");
  // Only the exact text signed_out means that no session is held; the loop below tries its near
  // misses.
  EXPECT_FALSE(identity->holds_session);
  const auto markers = run(host.daemon_session_markers());
  ASSERT_TRUE(markers);
  EXPECT_EQ(markers->logout_seq, 7U);
  EXPECT_EQ(markers->sign_pub, "PUB");
  EXPECT_FALSE(markers->registered_kx_marker);

  // A different capital, a trailing space and an empty text all count as holding a session, so a
  // state that is not recognised is never taken for signed out.
  for (const std::string state : {"Signed_out", "signed_in", "signed_out ", ""}) {
    SCOPED_TRACE(state);
    session->state->state = state;
    identity = run(host.daemon_session_identity());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->holds_session);
  }
  // The marker was false above because the scripted status left it at its default. Setting it here
  // shows that the value is passed through.
  session->state->registered_kx_marker = true;
  EXPECT_TRUE(run(host.daemon_session_markers())->registered_kx_marker);
}

TEST_F(SessionLookups, no_status_from_the_session_manager_or_no_daemon_gives_no_status) {
  daemon_running();
  session->state.reset();
  EXPECT_FALSE(run(host.daemon_session_identity()));
  EXPECT_FALSE(run(host.daemon_session_markers()));
  // One read for each of the two lookups: the session manager was asked and had nothing to give.
  EXPECT_EQ(session->state_reads, 2);

  // A status is available again, so the stopped daemon is the only reason left for the lookups to
  // fail.
  session->state = DaemonSessionStatus{};
  store(status_of(daemon::DaemonState::stopped));
  EXPECT_FALSE(run(host.daemon_session_identity()));
  EXPECT_FALSE(run(host.daemon_session_markers()));
  EXPECT_EQ(session->state_reads, 2) << "no daemon: the session manager is never asked";
}

// The fixture's daemon_running is not called here, so no daemon is adopted and no token is
// written.
TEST_F(SessionLookups, without_a_daemon_the_sign_out_fails_silently_and_a_logout_settlement_still_publishes) {
  const CapturedLog log;
  EXPECT_FALSE(run(host.post_daemon_sign_out()));
  EXPECT_TRUE(no_line_of(log, "vorn_desktop_lib"));

  // The scripted failure text must turn up in the warning, while the settlement still publishes.
  session->logout_failure = "the account service is unreachable";
  run(host.settle_cli_logout());
  EXPECT_EQ(session->logout_settlements, 1);
  EXPECT_EQ(session->published, 1);
  // The whole log is compared, so the failed sign-out before it is also shown to have left no line
  // of any kind.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN  vorn_desktop_lib::native_transport: cannot sign the app out "
                                                   "after the command-line logout (the account service is "
                                                   "unreachable)"}));
  session->logout_failure.reset();
  run(host.settle_cli_logout());
  // The second settlement succeeds: it publishes once more, and the log stays at the single
  // earlier line.
  EXPECT_EQ(session->published, 2);
  EXPECT_EQ(log.lines().size(), 1U);
}

// The daemon test program started by the Supervisor, answering the sign-out as
// each case scripts it.
class DaemonSignOut : public StartFixture {
 protected:
  // The token is put in the data home here, before a test calls start_with and the daemon comes
  // up.
  DaemonSignOut() {
    objects.manage(std::make_shared<api::ApiClient>());
    write_token(data_home, kToken);
  }
  // The route is one JSON object, which is wrapped in the routes array of the scenario. The
  // scenario has to be in place before start launches the daemon.
  void start_with(const std::string& route) {
    scenario(R"(,"routes":[)" + route + "]");
    ASSERT_EQ(start().state, daemon::DaemonState::running);
  }
  // This only queues the coroutine. Nothing is sent until io runs, either through finish or on a
  // thread of the test's own.
  std::future<bool> sign_out() { return boost::asio::co_spawn(io, host.post_daemon_sign_out(), boost::asio::use_future); }
  // For cases that need no step in the middle of the call: it runs io on the calling thread until
  // no work is left, then takes the result.
  bool finish(std::future<bool>& signed_out) {
    // An io_context that has run out of work stays stopped, and run would return at once without
    // this.
    io.restart();
    io.run();
    return signed_out.get();
  }
  // The sign-out requests the daemon recorded, once there is one (at most a minute).
  std::vector<vorn::json::JsonValue> recorded_sign_outs() {
    std::vector<vorn::json::JsonValue> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The daemon writes the record from its own process, so the file is polled. If the minute
    // passes, the empty list goes back and the caller's size check fails.
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_text(record_file);
      std::size_t at = 0;
      while (at < text.size()) {
        // The last line may lack its newline. Then end is npos, substr is clipped to the remaining
        // text, and the step below moves to the end of the file. A line caught half written that
        // does not parse is skipped and read again on the next pass.
        const std::size_t end = text.find('\n', at);
        auto line = vorn::json::parse_json_value(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
        const auto* path = line ? line->find("path") : nullptr;
        // Requests to other paths in the same record are passed over. The path points into the
        // parsed line, so it is compared before the line is moved away.
        if (path && path->as_text() && *path->as_text() == "/v1/licence/sign-out") found.push_back(std::move(*line));
      }
    }
    return found;
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  boost::asio::io_context io;
  NativeHost host{{&objects, app().blocking, "0.3.21"}};
};

TEST_F(DaemonSignOut, a_204_is_success_and_the_request_is_exactly_the_bare_post_with_the_bearer) {
  start_with(R"({"method":"POST","path":"/v1/licence/sign-out","status":204})");
  auto signed_out = sign_out();
  EXPECT_TRUE(finish(signed_out));
  EXPECT_TRUE(no_line_of(log, "vorn_desktop_lib"));
  const auto recorded = recorded_sign_outs();
  // Exactly one request, so the call did not send the sign-out twice before it was recorded.
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(*recorded[0].find("method")->as_text(), "POST");
  EXPECT_EQ(*recorded[0].find("body")->as_text(), "");
  std::map<std::string, std::string> headers;
  // Each header is recorded as a pair of name and value. The map looks names up in the exact
  // spelling sent, and a repeated name would keep only its last value.
  for (const auto& pair : *recorded[0].find("headers")->as_list()) {
    headers[*(*pair.as_list())[0].as_text()] = *(*pair.as_list())[1].as_text();
  }
  EXPECT_EQ(headers.at("Authorization"), std::string("Bearer ") + kToken);
  // There is no body, so no type is announced, but the length is still stated as 0.
  EXPECT_EQ(headers.count("Content-Type"), 0U);
  EXPECT_EQ(headers.at("Content-Length"), "0");
}

TEST_F(DaemonSignOut, any_other_status_is_a_failure_with_its_warning) {
  // Even a successful status with a well-formed body is refused, since the route's expected answer
  // is a bare 204.
  start_with(R"({"method":"POST","path":"/v1/licence/sign-out","status":200,"body":"{}"})");
  auto signed_out = sign_out();
  EXPECT_FALSE(finish(signed_out));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib: daemon answered 200 to /v1/licence/sign-out"));
}

TEST_F(DaemonSignOut, no_answer_within_the_time_limit_is_timed_out) {
  start_with(R"({"method":"POST","path":"/v1/licence/sign-out","no_answer":true})");
  auto signed_out = sign_out();
  // The call runs on a second thread because this one has to move the clock while the call is
  // waiting.
  std::thread runner([&] { io.run(); });
  // Waiting for the recorded request makes sure the exchange is under way before test time moves.
  ASSERT_EQ(recorded_sign_outs().size(), 1U);
  // The limit is 90 seconds of test time: after 89 the call must still be open, and the one second
  // added below ends it.
  clock->advance(std::chrono::seconds(89));
  EXPECT_NE(signed_out.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  clock->advance(std::chrono::seconds(1));
  // The join returns once io has no work left, so the sign-out has finished and get below does not
  // block.
  runner.join();
  EXPECT_FALSE(signed_out.get());
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib: daemon sign-out failed (daemon request timed out)"));
}

TEST_F(DaemonSignOut, a_reply_held_back_past_a_new_status_is_not_delivered) {
  // This file does not exist yet. The daemon holds its 204 back until the path appears, which lets
  // the test choose the moment of the reply.
  const fs::path release = temp.path() / "answer";
  start_with(R"({"method":"POST","path":"/v1/licence/sign-out","status":204,"hold_until":")" + release.string() + "\"}");
  auto signed_out = sign_out();
  std::thread runner([&] { io.run(); });
  ASSERT_EQ(recorded_sign_outs().size(), 1U);
  supervisor->publish_status(status_of(daemon::DaemonState::stopped));
  // The new status alone does not end the call; it stays open until the reply comes.
  EXPECT_NE(signed_out.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // Creating the empty file lets the reply go. It is a 204, which would otherwise be success, yet
  // the result must be false because the status changed in the meantime.
  write_text(release, "");
  runner.join();
  EXPECT_FALSE(signed_out.get());
  EXPECT_TRUE(logged(
      "WARN  vorn_desktop_lib: daemon sign-out failed (daemon connection changed; retry after the daemon reconnects)"));
}

TEST_F(DaemonSignOut, a_closed_port_cannot_be_connected) {
  start_with(R"({"method":"POST","path":"/v1/licence/sign-out","status":204})");
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  {
    // The child's URL and the status's URL are changed under one lock, so they still agree and the
    // failure comes from connecting, not from a mismatch. The block ends before the sign-out so
    // that the lock is free again.
    auto state = supervisor->lock_state();
    state->child->base_url = closed;
    state->status.base_url = closed;
  }
  auto signed_out = sign_out();
  EXPECT_FALSE(finish(signed_out));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib: daemon sign-out failed (cannot connect to the daemon)"));
}

}  // namespace
