// The account commands' frame with a test routine that sends GET "/v1/me" through
// cloud_send_json, each row naming what the account-service stand-in and the daemon
// test program recorded.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "account_command_fixture.hpp"
#include "cloud/cloud_client.hpp"
#include "lib/account_frame.hpp"
#include "lib/commands_answer.hpp"

namespace {

using namespace vorn::desktop;
using cloud::CloudError;
using vorn::test::ScriptedReply;

constexpr std::string_view kMePath = "/v1/me";
// The tests read this body back as an error with code kDaemonSessionMissing and status 409, the
// answer on which the frame tries its recovery.
constexpr std::string_view kMissing = R"({"error":"workspace.daemon_session_missing"})";

using Outcome = vorn::Result<std::string, CloudError>;

// GET "/v1/me" under `operations` with `own` as the bearer, else the session's fresh
// access token; the reply's body on success.
AccountRoutine<std::string> get_me(session::SessionManager& manager, std::optional<std::string> own = {}) {
  // The frame can run this routine twice, so a run must leave its captures usable: `own` is copied
  // into the bearer, not moved out. Since a coroutine lambda reads its captures from the closure
  // object, that object has to outlive the awaitable.
  return [&manager, own]() -> boost::asio::awaitable<Outcome> {
    // Held until the routine returns, so the token is fetched and used under a single hold. Each
    // co_return releases it, which is why the recovery test can expect operations().held() to be
    // false at the end.
    auto locking = manager.operations().lock();
    const auto held = co_await std::move(locking);
    vorn::SecretText bearer;
    if (own) {
      bearer = vorn::SecretText(*own);
    } else {
      auto refreshing = manager.fresh_access_token(false);
      auto fresh = co_await std::move(refreshing);
      // A failed refresh ends the routine before a request is built, and its error becomes the
      // outcome.
      if (!fresh) co_return vorn::fail(std::move(fresh).error());
      bearer = std::move(fresh->token);
    }
    auto sending = cloud::cloud_send_json(*manager.parts().cloud_client, cloud::CloudMethod::Get,
                                          std::string(kMePath), std::move(bearer));
    auto reply = co_await std::move(sending);
    if (!reply) co_return vorn::fail(std::move(reply).error());
    // A reply that arrived may still be a refusal, so it is checked before its body counts as
    // success; the error carries the code and status that the frame and the tests look at.
    if (auto refused = cloud::cloud_send(*reply, kMePath); !refused) co_return vorn::fail(std::move(refused).error());
    co_return std::string(reply->body.view());
  };
}

// The command error object's text of a failed outcome, "ok: " and the body else.
std::string shown(const Outcome& outcome) {
  // The prefix keeps a body apart from an error object, so one string comparison checks both the
  // kind of outcome and its text.
  if (outcome) return "ok: " + *outcome;
  return vorn::json::to_compact_text(command_error_to_json(command_error_from_cloud(outcome.error())));
}

// Runs get_me through account_command_frame against the scripted service and the daemon test
// program. The rows count four traces of a run: GETs at the service, mints, session POSTs at the
// daemon, and whether the locks were given back.
class AccountFrame : public AccountCommandFixture {
 protected:
  Outcome frame(bool own_token = false) {
    std::optional<std::string> own;
    if (own_token) own = "own-manage-token";
    // `own_token` acts twice: it gave get_me its bearer above, and here it tells the frame that
    // the routine does not use the session's token, which rules out recovery.
    return run(account_command_frame<std::string>(app, home.manager(), get_me(home.manager(), own), own_token));
  }
  // The daemon without a session for W, the vault refusing automatic loading (so
  // an aligned daemon is only read, its key not sent).
  void start_recoverable() {
    lock_vault();
    start_daemon_without_session();
  }
  void script_me(std::vector<ScriptedReply> replies) {
    // Replies are served in order. A script of a single reply also has to answer the repeated GET,
    // as in the_second_answer_is_final_whatever_it_is.
    home.server.script_sequence("GET", std::string(kMePath), std::move(replies));
  }
  static ScriptedReply missing() { return {ScriptedReply::Kind::Answer, 409, {}, std::string(kMissing)}; }
  static ScriptedReply me() { return {ScriptedReply::Kind::Answer, 200, {}, R"({"user":{"id":"u"}})"}; }
};

// The 401 is made locally: the service recorded no request, so the status cannot have come from a
// reply.
TEST_F(AccountFrame, signed_out_answers_unauthorized_and_sends_nothing) {
  sign_out_session();
  EXPECT_EQ(shown(frame()), R"({"code":"unauthorized","details":null,"message":"signed out","status":401})");
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_FALSE(cycle_lock_held());
}

TEST_F(AccountFrame, a_missing_daemon_session_is_recovered_once_then_the_request_is_repeated) {
  start_recoverable();
  script_me({missing(), me()});
  // Starting the daemon may already have left entries in its trail, so the length is noted and the
  // comparison below begins after them.
  const std::size_t served_before = daemon_trail().size();

  EXPECT_EQ(shown(frame()), R"(ok: {"user":{"id":"u"}})");
  // The first GET takes the 409, the second the 200. Between them lie exactly one mint and one
  // delivery to the daemon.
  EXPECT_EQ(account_count("GET", kMePath), 2U);
  EXPECT_EQ(mints().size(), 1U);
  EXPECT_EQ(daemon_count("POST", kSessionPath), 1U);
  const auto served = daemon_trail();
  EXPECT_EQ(std::vector<std::string>(served.begin() + static_cast<std::ptrdiff_t>(served_before), served.end()),
            (std::vector<std::string>{"GET /v1/licence", "GET /v1/licence", "POST /v1/licence/session",
                                      "GET /v1/licence"}))
      << "the guard's and the hand-over preparation's reads, the delivery, the round's read";
  EXPECT_EQ(stored_grant(), std::nullopt) << "the delivered grant left session.bin";
  EXPECT_FALSE(cycle_lock_held());
  EXPECT_FALSE(home.manager().operations().held());
}

// The lone scripted 409 meets both GETs. A frame that recovered in a loop would show up as a third
// GET, a second mint or a second delivery.
TEST_F(AccountFrame, the_second_answer_is_final_whatever_it_is) {
  start_recoverable();
  script_me({missing()});
  const auto outcome = frame();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, kDaemonSessionMissing);
  EXPECT_EQ(outcome.error().status, 409);
  EXPECT_EQ(account_count("GET", kMePath), 2U);
  EXPECT_EQ(mints().size(), 1U) << "one recovery";
  EXPECT_EQ(daemon_count("POST", kSessionPath), 1U);
}

// In both rows the first GET draws the 409 and the recovery then fails before it mints. The caller
// gets the recovery's error, not the 409 that led to it.
TEST_F(AccountFrame, a_failed_recovery_is_the_outcome_and_nothing_is_repeated) {
  struct Case {
    const char* name;
    bool no_workspace;
    bool daemon_stopped;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"the session without a workspace", true, false,
       R"({"code":"internal","details":null,"message":"the refreshed shell session has no workspace","status":0})"},
      {"the daemon stopped", false, true,
       R"({"code":"internal","details":null,"message":"daemon is not running","status":0})"},
  };
  // Daemon and script are set up once for both rows, so the row that stops the daemon has to stay
  // last.
  start_recoverable();
  script_me({missing()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's record grows across rows: the count goes from 0 to 1 in the first and from 1
    // to 2 in the second, so only the difference shows that a row sent one GET.
    const std::size_t gets_before = account_count("GET", kMePath);
    if (c.no_workspace) {
      cloud::SessionFile file = minting();
      file.workspace.reset();
      home.install(file);
    }
    if (c.daemon_stopped) {
      // Puts back a session with its workspace, which the row before had removed; otherwise this
      // row would fail for that reason instead.
      home.install(minting());
      stop_daemon();
      store(status_of(daemon::DaemonState::stopped, base_url));
    }
    EXPECT_EQ(shown(frame()), c.shown);
    EXPECT_EQ(account_count("GET", kMePath) - gets_before, 1U);
    EXPECT_TRUE(mints().empty());
    EXPECT_FALSE(cycle_lock_held());
  }
}

TEST_F(AccountFrame, a_routine_with_its_own_token_is_never_recovered) {
  start_recoverable();
  // The second reply is a success on purpose: a wrongly repeated request would yield an ok outcome
  // and fail the assertion below.
  script_me({missing(), me()});
  const auto outcome = frame(true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, kDaemonSessionMissing);
  const auto gets = account_requests(kMePath);
  ASSERT_EQ(gets.size(), 1U);
  EXPECT_EQ(authorization_of(gets[0]), "Bearer own-manage-token");
  EXPECT_TRUE(mints().empty());
  EXPECT_EQ(daemon_count("POST", kSessionPath), 0U);
}

TEST_F(AccountFrame, a_frame_waits_for_the_cycle_lock_before_it_sends) {
  script_me({me()});
  auto held = take_cycle_lock();
  // The frame blocks its caller until it finishes, so it runs on a second thread while this one
  // keeps the cycle lock.
  auto outcome = std::async(std::launch::async, [this] { return frame(); });
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(home.server.requests().empty());
  // Has to come before outcome.get(), which would otherwise wait for a frame that is itself
  // waiting for this lock.
  held.reset();
  EXPECT_EQ(shown(outcome.get()), R"(ok: {"user":{"id":"u"}})");
  EXPECT_EQ(account_count("GET", kMePath), 1U);
}

}  // namespace
