// The hand-over of the session to the daemon, run against the account-service
// stand-in (which checks every device proof) over real folders: the pending record
// in session.bin, the grant choice by the daemon's keys, the command-line logout
// path, the daemon's reply, the retry schedules on the manual clock and what a
// success leaves behind. Operation 12 answers what each case scripts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/wire_text.hpp"
#include "handover_home.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "session/signout_debts.hpp"

namespace vorn::desktop::signin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Code = native_transport::NativeErrorCode;
using Kind = cloud::NativeCallError::Kind;
using test::kOpId;
using test::kOtherSignPub;
namespace fixture = desktop::test;

// The line a run writes when its first attempt succeeds. It appears even when there was nothing to
// hand over.
constexpr std::string_view kSuccessLine = "INFO  vorn_desktop_lib::retry: step=handover attempt=1/10 result=ok";

// A refusal with the HTTP status that belongs to its code and no further hints from the service.
cloud::NativeCallError refused(Code code) {
  cloud::NativeCallError error = cloud::NativeCallError::of(Kind::Refused, native_transport::http_status(code));
  error.code = code;
  return error;
}

// The last flag marks failures of the create step, so it is false for a hand-over.
SigninOutcome failed(SigninProblem problem, bool superseded = false) { return SigninFailure{problem, superseded, false}; }

// A text member of the message's object `object`.
std::string message_member(const std::string& message, std::string_view object, std::string_view name) {
  // Text that does not parse, a missing object, a missing member and a member that is not text all
  // give "", so a caller can use "" to check that a member is absent.
  const auto value = json::parse_json_value(message);
  if (!value) return "";
  const json::JsonValue* inner = value->find(object);
  const json::JsonValue* found = inner != nullptr ? inner->find(name) : nullptr;
  return found != nullptr && found->is_text() ? *found->as_text() : "";
}

std::string header_of(const vorn::test::RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    // An exact comparison, so callers pass the names in lower case. The first match wins, and a
    // missing header gives "".
    if (key == name) return value;
  }
  return "";
}

class Handover : public test::HandoverHome {};

TEST_F(Handover, without_a_pending_record_succeeds_at_once_and_without_a_session_is_signed_out) {
  // Has to come before hold_session, as it covers the state in which no session is held at all.
  EXPECT_EQ(run(), failed(SigninProblem::SignedOut));
  hold_session(false);
  EXPECT_EQ(run(), SigninOutcome(SigninSuccess{}));
  EXPECT_THAT(lines_with("step=handover"), ElementsAre(kSuccessLine));
  // Success here means that nothing was left to do: neither the daemon nor the account service was
  // contacted.
  EXPECT_THAT(env->messages(), IsEmpty());
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(Handover, waits_sixty_seconds_for_the_daemon_child_and_a_new_attempt_ends_the_wait) {
  hold_session(true, daemon_grant("stored-daemon-access"));
  env->child_available = false;
  const std::int64_t start = env->now_ms();
  EXPECT_EQ(run(), SigninOutcome(SigninSuccess{}));
  // Sixty waits of one second. The daemon is read once, 60000 ms after the start, so the hand-over
  // goes on after the wait although the child never became available.
  EXPECT_EQ(env->sleeps(), std::vector<std::uint64_t>(60, 1000));
  ASSERT_EQ(env->daemon_reads_at().size(), 1u);
  EXPECT_EQ(env->daemon_reads_at()[0] - start, 60000);

  hold_session(true, daemon_grant("stored-daemon-access"));
  env->on_sleep = [this](std::uint64_t) {
    // The recorded sleeps add up over both runs: 60 from the first and three from this one make
    // 63, so the new attempt comes early in the second wait.
    if (env->sleeps().size() == 63) signin->next_attempt();
  };
  EXPECT_EQ(run(), failed(SigninProblem::Unavailable, true));
  // Still the one read of the first run, so the superseded run ended before it looked at the
  // daemon.
  EXPECT_EQ(env->daemon_reads_at().size(), 1u);
}

TEST_F(Handover, a_daemon_signed_out_from_its_command_line_signs_the_app_out) {
  struct Case {
    std::optional<std::uint64_t> baseline;
    SigninOutcome outcome;
  };
  // The daemon reports logout number 5. A stored baseline of 4 lies behind it, which means a
  // logout has happened since, and the app signs out. An equal baseline means nothing new, and
  // with no baseline there is nothing to compare, so both of those go on to hand over.
  const std::vector<Case> cases = {
      {4, failed(SigninProblem::CliLogout)},
      {5, SigninSuccess{}},
      {std::nullopt, SigninSuccess{}},
  };
  env->markers->logout_seq = 5;
  std::size_t steps = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.baseline ? *test.baseline : 0);
    // Each case needs a fresh session and pending record, because the run before it either signed
    // the app out or used the record up.
    hold_session(true, daemon_grant("stored-daemon-access"));
    session::write_daemon_logout_baseline(store(), test.baseline);
    EXPECT_EQ(run(), test.outcome);
    // An empty baseline does not compare equal to 4, so the expected count rises for the first
    // case and must then stay where it is.
    if (test.baseline == 4u) ++steps;
    EXPECT_EQ(env->cli_logout_steps(), steps);
  }
  EXPECT_THAT(lines_with("signed out from the command line"),
              ElementsAre("INFO  vorn_desktop_lib::session: the service was signed out from the command line; "
                          "signing the app out (the service is left as it is)"));
  // One message for each of the two successful cases; the command-line logout sent none to the
  // daemon.
  EXPECT_EQ(env->messages().size(), 2u);
}

// The daemon's markers keep the fixture's signing key here. The tests that need a mismatch
// overwrite it with kOtherSignPub.
TEST_F(Handover, the_daemon_holding_this_devices_key_gets_the_stored_grant_without_a_request) {
  hold_session(true, daemon_grant("stored-daemon-access"));
  EXPECT_EQ(run(), SigninOutcome(SigninSuccess{}));
  EXPECT_THAT(server.requests(), IsEmpty());
  ASSERT_EQ(env->messages().size(), 1u);
  EXPECT_EQ(message_member(env->messages()[0], "native_grant", "access"), "stored-daemon-access");
  // Here "" stands for a missing member: with matching keys the fingerprint is not sent.
  EXPECT_EQ(message_member(env->messages()[0], "device_keys", "registered_kx_fingerprint"), "");
}

TEST_F(Handover, a_daemon_with_other_keys_gets_a_new_grant_and_the_registered_fingerprint) {
  env->markers->sign_pub = std::string(kOtherSignPub);
  // The record holds a usable grant on purpose. The message must carry the newly requested token
  // instead, which the check of the access member below tells apart.
  hold_session(true, daemon_grant("stored-daemon-access"));
  EXPECT_EQ(run(), SigninOutcome(SigninSuccess{}));
  const auto requests = grant_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].proof_fault, "");
  // The request is sent under the operation id of the pending record, not under one made up for
  // this run.
  EXPECT_EQ(header_of(requests[0], "idempotency-key"), kOpId);
  // The request is authorized with the app's own access token, not with the daemon token stored in
  // the record.
  EXPECT_EQ(header_of(requests[0], "authorization"), "Bearer " + std::string(fixture::native_session({device_id, sign_pub}).native->grant.access.view()));
  ASSERT_EQ(env->messages().size(), 1u);
  EXPECT_EQ(message_member(env->messages()[0], "native_grant", "access"), "daemon-access-token");
  EXPECT_EQ(message_member(env->messages()[0], "device_keys", "registered_kx_fingerprint"), kx_fingerprint);
  EXPECT_EQ(message_member(env->messages()[0], "device", "device_id"), device_id);
}

TEST_F(Handover, a_daemon_too_old_for_new_keys_is_not_retried) {
  // The other signing key together with the false flag is what leads to the update outcome. With
  // the other key alone, as in the test before, a new grant is requested.
  env->markers = native_transport::DaemonSessionMarkers{std::nullopt, std::string(kOtherSignPub), false};
  hold_session(true);
  EXPECT_EQ(run(), failed(SigninProblem::DaemonUpdateRequired));
  EXPECT_THAT(lines_with("step=handover result=update_required"),
              ElementsAre("ERROR vorn_desktop_lib::signin: step=handover result=update_required: the background "
                          "service is too old to take this app's device keys; update the Vorn runtime"));
  // The reason is also kept in the manager, apart from the outcome of this run; a later success
  // resets it to None.
  EXPECT_EQ(*manager->lock_handover_blocker(), session::HandoverBlocker::DaemonUpdateRequired);
  // The run ends before the grant request and before any message, with no wait, since trying again
  // would not change the daemon's age.
  EXPECT_THAT(env->sleeps(), IsEmpty());
  EXPECT_THAT(env->messages(), IsEmpty());
  EXPECT_THAT(grant_requests(), IsEmpty());
}

TEST_F(Handover, a_consumed_operation_id_is_replaced_once_and_retried_at_once) {
  env->markers->sign_pub = std::string(kOtherSignPub);
  hold_session(true, daemon_grant("stored-daemon-access"));
  env->grant_errors = {refused(Code::Used)};
  EXPECT_EQ(run(), SigninOutcome(SigninSuccess{}));
  EXPECT_THAT(lines_with("result=auth.native.used"),
              ElementsAre("INFO  vorn_desktop_lib::retry: step=handover attempt=1/10 result=auth.native.used "
                          "next_in_ms=0"));
  EXPECT_THAT(env->sleeps(), IsEmpty());
  const auto requests = grant_requests();
  // One request although there were two attempts: the first was answered by the scripted error,
  // and this one is the attempt made with the replaced id.
  ASSERT_EQ(requests.size(), 1u);
  const std::string new_id = header_of(requests[0], "idempotency-key");
  EXPECT_TRUE(cloud::is_uuid_v4(new_id));
  EXPECT_NE(new_id, kOpId);

  hold_session(true, daemon_grant("stored-daemon-access"));
  // Two errors in a row use up the single replacement. The second gives up at attempt 2 of 10, so
  // the limit is the replacement and not the count of attempts.
  env->grant_errors = {refused(Code::Used), refused(Code::Used)};
  EXPECT_EQ(run(), failed(SigninProblem::Unavailable));
  EXPECT_THAT(lines_with("attempt=2/10 result=auth.native.used"),
              ElementsAre("WARN  vorn_desktop_lib::retry: step=handover attempt=2/10 result=auth.native.used "
                          "next_in_ms=0 (giving up)"));
  // The replaced id is stored, without the consumed id's grant.
  const auto stored = stored_session();
  ASSERT_TRUE(stored && stored->handover);
  EXPECT_NE(stored->handover->op_id.view(), kOpId);
  EXPECT_TRUE(cloud::is_uuid_v4(stored->handover->op_id.view()));
  // The record started with a stored grant. It belonged to the consumed id, so it must not be kept
  // under the new one.
  EXPECT_FALSE(stored->handover->grant.has_value());
}

TEST_F(Handover, the_reply_must_serve_the_grants_account) {
  struct Case {
    std::string reply;
    SigninOutcome outcome;
    std::string line;
  };
  // A matching account is not enough when the state is signed_out, and a matching workspace is
  // enough when no account is named. The third reply lacks its closing brace, so it ends early and
  // is reported as eof. Both failures come out as Unavailable and differ just in their log line.
  const std::vector<Case> cases = {
      {R"({"state":"signed_out","account_id":")" + std::string(fixture::kSessionAccountId) + "\"}",
       failed(SigninProblem::Unavailable), "WARN  vorn_desktop_lib::signin: step=handover result=wrong_account"},
      {R"({"state":"active","workspace":{"id":")" + std::string(fixture::kSessionWorkspaceId) + "\"}}",
       SigninSuccess{}, std::string(kSuccessLine)},
      {R"({"state":"active")", failed(SigninProblem::Unavailable),
       "WARN  vorn_desktop_lib::signin: step=handover result=undecodable (eof)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.reply);
    hold_session(true, daemon_grant("stored-daemon-access"));
    answer(test.reply);
    // The log goes on growing over the cases, so the lines are counted first and the check looks
    // at those added by this run.
    const std::size_t before = log.lines().size();
    EXPECT_EQ(run(), test.outcome);
    // Taken once, so that both iterators below belong to the same vector.
    const auto lines = log.lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                ::testing::Contains(test.line));
  }
}

TEST_F(Handover, an_unavailable_daemon_is_retried_on_the_schedule_until_attempts_or_deadline_end) {
  // A draw in the middle of the range leaves the delays unchanged, so the sleeps below are the
  // bare schedule.
  const test::FixedJitter jitter(0x7FFFFFFF);
  {
    // The lock guards the scripted reply, which the environment shares with the running tasks.
    const std::scoped_lock lock(env->mutex);
    env->native_reply = fail(Code::Unavailable);
  }
  hold_session(true, daemon_grant("stored-daemon-access"));
  EXPECT_EQ(run(), failed(SigninProblem::ServiceUnavailable));
  // The delay starts at 5000 and doubles; after 160000 it would be 320000 and is capped at 300000.
  // Ten attempts have nine waits between them, 1215 seconds together, well inside the deadline of
  // 2400 seconds, so here the attempts run out first.
  EXPECT_EQ(env->sleeps(),
            (std::vector<std::uint64_t>{5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}));
  EXPECT_EQ(env->messages().size(), 10u);
  EXPECT_EQ(lines_with("step=handover").back(),
            "WARN  vorn_desktop_lib::retry: step=handover attempt=10/10 result=auth.native.unavailable next_in_ms=0 "
            "(giving up)");

  // The second run covers the other limit. During its second sleep the clock jumps by the whole
  // 2400 seconds of the deadline, so the third failure finds no time left. The record is still
  // pending from the failed run, so no new session is set up.
  env->on_sleep = [this](std::uint64_t ms) {
    if (ms == 10000) clock->advance(std::chrono::milliseconds(2'400'000));
  };
  const std::size_t before = env->sleeps().size();
  EXPECT_EQ(run(), failed(SigninProblem::ServiceUnavailable));
  const auto sleeps = env->sleeps();
  // Cuts off the sleeps of the first run, as the list covers both.
  EXPECT_EQ(std::vector<std::uint64_t>(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()),
            (std::vector<std::uint64_t>{5000, 10000}));
  EXPECT_EQ(lines_with("step=handover").back(),
            "WARN  vorn_desktop_lib::retry: step=handover attempt=3/10 result=auth.native.unavailable next_in_ms=0 "
            "(giving up)");
}

TEST_F(Handover, a_refused_token_refresh_signs_out) {
  // With another key the daemon needs a new grant. That request needs a valid access token, and
  // this is what brings in the refresh.
  env->markers->sign_pub = std::string(kOtherSignPub);
  session::set_now_unix_seconds_for_tests(fixture::kSessionExp);  // the token needs a refresh
  hold_session(true);
  server.script("POST", "/v1/auth/native/refresh",
                {vorn::test::ScriptedReply::Kind::Answer, 401, {{"Content-Type", "application/json"}},
                 R"({"error":"auth.native.unauthorized","message":"no"})"});
  EXPECT_EQ(run(), failed(SigninProblem::SignedOut));
  EXPECT_THAT(lines_with("step=handover result=signed_out"),
              ElementsAre("WARN  vorn_desktop_lib::signin: step=handover result=signed_out"));
  // The refusal of the refresh ends the run before a grant is asked for.
  EXPECT_THAT(grant_requests(), IsEmpty());
}

// The counterpart of the test above. A 401 on the refresh ends the session, while a 403 is handled
// like a network failure: it is logged as result=network and leads to a wait.
TEST_F(Handover, a_forbidden_token_refresh_is_retried) {
  env->markers->sign_pub = std::string(kOtherSignPub);
  session::set_now_unix_seconds_for_tests(fixture::kSessionExp);
  hold_session(true);
  server.script("POST", "/v1/auth/native/refresh",
                {vorn::test::ScriptedReply::Kind::Answer, 403, {{"Content-Type", "application/json"}},
                 R"({"error":"auth.native.denied","message":"no"})"});
  // Ends the run at its first sleep; without this it would go on through the rest of the schedule.
  env->on_sleep = [this](std::uint64_t) { signin->next_attempt(); };
  EXPECT_EQ(run(), failed(SigninProblem::Unavailable, true));
  EXPECT_EQ(env->sleeps().size(), 1u);
  const auto retried = lines_with("step=handover attempt=1/10 result=");
  ASSERT_EQ(retried.size(), 1u);
  // The delay is left open because the jitter is not fixed in this test.
  EXPECT_THAT(retried[0], HasSubstr("INFO  vorn_desktop_lib::retry: step=handover attempt=1/10 result=network next_in_ms="));
  EXPECT_THAT(grant_requests(), IsEmpty());
}

TEST_F(Handover, success_removes_the_record_records_the_baseline_and_runs_one_session_round) {
  // The first round starts without a baseline and must end with 7. The second starts with a stale
  // 3 while the daemon reports no number, and must end with none.
  for (const std::optional<std::uint64_t> logout_seq : {std::optional<std::uint64_t>(7), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(logout_seq ? *logout_seq : 0);
    env->markers->logout_seq = logout_seq;
    // An absent baseline never starts the command-line logout; a stale one goes.
    session::write_daemon_logout_baseline(store(), logout_seq ? std::nullopt : std::optional<std::uint64_t>(3));
    // Set beforehand so that the check for None below shows that success clears it.
    manager->set_handover_blocker(session::HandoverBlocker::DaemonUpdateRequired);
    hold_session(true, daemon_grant("stored-daemon-access"));
    const std::size_t rounds = env->session_task_steps();
    EXPECT_EQ(run(), SigninOutcome(SigninSuccess{}));
    const auto stored = stored_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->handover.has_value());
    // The record has to be gone from memory as well as from the stored session, which the line
    // above reads.
    EXPECT_FALSE(manager->pending_handover().has_value());
    EXPECT_EQ(session::read_daemon_logout_baseline(folder), logout_seq);
    EXPECT_EQ(*manager->lock_handover_blocker(), session::HandoverBlocker::None);
    // Compared with the count taken before the run, because the loop adds one round each time.
    EXPECT_EQ(env->session_task_steps(), rounds + 1);
  }
}

TEST_F(Handover, a_failed_write_of_the_new_grant_leaves_session_bin_as_it_was) {
  env->markers->sign_pub = std::string(kOtherSignPub);
  hold_session(true);
  const auto before = device::read_secret_store_file(folder, "session.bin", false);
  ASSERT_TRUE(before && *before);
  const std::string bytes_before((*before)->view());
  // Set after hold_session, which needs its own write of the session to succeed. The failure
  // applies to this one file name.
  ops->fail_only = "session.bin";
  ops->fail_write = "disk full";
  EXPECT_EQ(run(), failed(SigninProblem::Unavailable));
  EXPECT_TRUE(manager->persistence_failed().load());
  EXPECT_EQ(grant_requests().size(), 1u);
  // The grant was issued, as the one request shows, but it could not be stored, so it is not
  // handed to the daemon: storing comes before sending.
  EXPECT_THAT(env->messages(), IsEmpty());
  const auto after = device::read_secret_store_file(folder, "session.bin", false);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(std::string((*after)->view()), bytes_before);
  ASSERT_TRUE(manager->pending_handover().has_value());
  // The copy in memory must match the file, so the grant that was not stored is not kept there
  // either.
  EXPECT_FALSE(manager->pending_handover()->grant.has_value());
}

TEST_F(Handover, holds_the_operation_lock_over_the_grant_request_only) {
  env->markers->sign_pub = std::string(kOtherSignPub);
  hold_session(true);
  std::vector<bool> held_at_operation;
  // Takes the place of the daemon operation and notes which locks are held at that moment. It
  // refers to a local vector, so the run has to finish before the test returns.
  env->native_operation_hook = [this, &held_at_operation](const native_transport::NativeInstallFile&,
                                                            const cloud::NativeTargetDevice&,
                                                            SecretBytes) -> boost::asio::awaitable<Result<SecretBytes, Code>> {
    held_at_operation = {manager->cycle_lock().held(), manager->operations().held()};
    co_return SecretBytes(R"({"state":"active","account_id":")" + std::string(fixture::kSessionAccountId) + "\"}");
  };
  vorn::test::ScriptedReply held;
  // Keeps the reply back until release() is called, which gives the test time to look at the locks
  // while the request is under way.
  held.kind = vorn::test::ScriptedReply::Kind::Hold;
  SecretBytes text;
  daemon_grant("daemon-access-token").serialize(text);
  const std::string grant_json(text.view());
  // The reply has to repeat the operation id of the request, which is known just when the request
  // arrives. The grant text is captured by value, so the reply does not depend on the local
  // string.
  held.body_of_request = [grant_json](const std::string& body) {
    return R"({"op_id":")" + test::op_id_of(body) + R"(","grant":)" + grant_json + "}";
  };
  server.script("POST", std::string(test::kGrantPath), std::move(held));
  // Started without waiting for the result, since this thread has to release the reply itself.
  auto done = start(hand_over_session(*env, *signin, *manager, attempt));
  // The locks are meaningful once the request has arrived; looking earlier could find the run
  // still before them.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_TRUE(manager->operations().held());
  EXPECT_TRUE(manager->cycle_lock().held());
  server.release();
  EXPECT_EQ(done.get(), SigninOutcome(SigninSuccess{}));
  // While the daemon is called the cycle lock is still held and the operation lock is already
  // free, so other operations are not blocked by a slow daemon.
  EXPECT_EQ(held_at_operation, (std::vector<bool>{true, false}));
  EXPECT_FALSE(manager->cycle_lock().held());
}

}  // namespace
}  // namespace vorn::desktop::signin
