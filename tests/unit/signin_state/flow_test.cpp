// The browser sign-in flow against the account-service stand-in, which checks every
// device proof, over real folders on the manual clock: a whole sign-in, resumed
// files and their budgets, the poll's endings, the slow-down past the attempt
// limit, the browser and file failures, refused grants, a cancel during a wait or
// during the create request, and the device name sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/wire_text.hpp"
#include "device/device_pin.hpp"
#include "flow_home.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "lib/signin_environment.hpp"
#include "scoped_env.hpp"
#include "signin/browser_fields.hpp"
#include "signin/signin_state.hpp"

namespace vorn::desktop::signin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace test;
using Kind = cloud::NativeCallError::Kind;
using Code = native_transport::NativeErrorCode;

// Whether `file` appeared within a bound that only a failing test reaches.
bool wait_for_file(const std::filesystem::path& file) {
  // Real time is used here, since the file awaited comes from a child process that the manual
  // clock has no hold over.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Both flags are false here. Tests that expect one set build SigninFailure themselves: the first
// flag goes with a flow ended by a new attempt, the second with a refused create request.
SigninOutcome failure(SigninProblem problem) { return SigninFailure{problem, false, false}; }

// Unreadable JSON, an absent member and a member that is not text all give an empty string, so a
// wrong body shows up as a failed comparison against the expected text.
std::string text_member(const std::string& body, std::string_view name) {
  const auto value = json::parse_json_value(body);
  if (!value) return "";
  const json::JsonValue* found = value->find(name);
  return found != nullptr && found->is_text() ? *found->as_text() : "";
}

using BrowserSignin = FlowHome;

// Runs create, wait and redeem in one go and checks each trace they leave: requests, statuses
// heard, the address opened, waits, file versions, the stored session and log lines.
TEST_F(BrowserSignin, a_whole_sign_in_from_a_fresh_file_ends_in_a_stored_session_and_no_signin_file) {
  script_polls({"pending", "pending", "approved"});
  SigninFile file = fresh_file();
  // A true result stands for a failed write, hence ASSERT_FALSE. This write goes through the same
  // counting file operations as the flow's, so it becomes written[0] below.
  ASSERT_FALSE(write_signin_file(store(), file));

  EXPECT_EQ(run(file), SigninOutcome{SigninSuccess{}});

  const auto creates = requests_to(kCreatePath);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_NE(creates[0].body.find(R"("client":"desktop")"), std::string::npos);
  EXPECT_NE(creates[0].body.find(R"("device_name":"test-machine")"), std::string::npos);
  EXPECT_NE(creates[0].body.find(R"("expected_account_id":null)"), std::string::npos);
  EXPECT_EQ(text_member(creates[0].body, "request_id"), kRequestId);
  EXPECT_EQ(requests_to(kPollPath).size(), 3u);
  ASSERT_EQ(requests_to(kRedeemPath).size(), 1u);
  EXPECT_EQ(text_member(requests_to(kRedeemPath)[0].body, "redemption_id"), kRedemptionId);
  for (const auto& request : server.requests()) EXPECT_EQ(request.proof_fault, "") << request.target;

  SigninStatus awaiting;
  awaiting.status = SigninStatusKind::AwaitingBrowser;
  awaiting.user_code = std::string(kUserCode);
  // The status carries the bare page address with the user code beside it; only the address handed
  // to the browser has the code joined on as a fragment.
  awaiting.verification_uri = std::string(authorize_page());
  awaiting.expires_at = std::string(kExpiresAt);
  SigninStatus finishing;
  finishing.status = SigninStatusKind::Finishing;
  // Stored after creation and again as the poll step begins.
  EXPECT_THAT(heard(), ElementsAre(awaiting, awaiting, finishing));
  EXPECT_THAT(env->opened(), ElementsAre(std::string(authorize_page()) + "#code=" + std::string(kUserCode)));
  // One wait follows each of the two pending answers, and none follows the approval.
  EXPECT_EQ(env->sleeps(), (std::vector<std::uint64_t>{2000, 2000}));

  // The test's own write, then the flow's three.
  const auto written = ops->written();
  // The order matters for resuming: the transaction is stored first, then the approval with a
  // redeem count of 0, then the count of 1 before the redeem request goes out.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[1].step, SigninStep::wait);
  ASSERT_TRUE(written[1].transaction.has_value());
  EXPECT_EQ(written[1].transaction->transaction_id.view(), kTransactionId);
  EXPECT_EQ(written[1].transaction->user_code.view(), kUserCode);
  EXPECT_EQ(written[1].approved_ms, std::nullopt);
  EXPECT_EQ(written[2].step, SigninStep::redeem);
  // The manual clock moves only during waits, and none comes after the approval, so the stored
  // time still equals the present one.
  EXPECT_EQ(written[2].approved_ms, env->now_ms());
  EXPECT_EQ(written[2].redeem_attempts, 0u);
  EXPECT_EQ(written[3].step, SigninStep::redeem);
  EXPECT_EQ(written[3].redeem_attempts, 1u);

  const auto session = stored_session();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->v, 2);
  ASSERT_TRUE(session->handover.has_value());
  // The session is stored with a hand-over already pending: it has an operation id of its own but
  // no grant yet.
  EXPECT_TRUE(cloud::is_uuid_v4(session->handover->op_id.view()));
  EXPECT_FALSE(session->handover->grant.has_value());
  EXPECT_FALSE(std::filesystem::exists(folder / kSigninFileName));
  EXPECT_TRUE(manager->has_session());
  EXPECT_FALSE(manager->cycle_lock().held());
  EXPECT_FALSE(manager->operations().held());

  // Each attempt logs one line with its step's budget: 5 for create, 900 for poll, 3 for redeem. A
  // pending answer counts as an attempt that went well, so it reads result=ok.
  EXPECT_THAT(lines_with("vorn_desktop_lib::retry:"),
              ElementsAre("INFO  vorn_desktop_lib::retry: step=create attempt=1/5 result=ok",
                          "INFO  vorn_desktop_lib::retry: step=poll attempt=1/900 result=ok",
                          "INFO  vorn_desktop_lib::retry: step=poll attempt=2/900 result=ok",
                          "INFO  vorn_desktop_lib::retry: step=poll attempt=3/900 result=ok",
                          "INFO  vorn_desktop_lib::retry: step=redeem attempt=1/3 result=ok"));
  EXPECT_THAT(lines_with("vorn_desktop_lib::signin:"), IsEmpty());
}

// Opening the browser is not a condition for going on: the flow logs the failure and polls as
// usual, as the approval reaches it through the poll.
TEST_F(BrowserSignin, a_browser_that_cannot_be_opened_is_logged_and_the_sign_in_still_succeeds) {
  env->browser_fails = true;
  script_polls({"approved"});
  SigninFile file = fresh_file();

  EXPECT_EQ(run(file), SigninOutcome{SigninSuccess{}});
  EXPECT_EQ(env->opened().size(), 1u);
  EXPECT_THAT(lines_with("vorn_desktop_lib::signin:"),
              ElementsAre("WARN  vorn_desktop_lib::signin: step=open_browser result=failed"));
  EXPECT_TRUE(manager->has_session());
}

// A resumed file enters the flow at its stored step, with the redeems already made and the stored
// deadline still counting against it.
TEST_F(BrowserSignin, resumed_files_go_on_at_their_step_within_their_budgets) {
  const struct {
    const char* name;
    SigninStep step;
    std::uint32_t redeem_attempts;
    // Zero puts the deadline exactly at the present moment, which already counts as passed: the
    // flow ends with attempt=0/900 and sends no poll.
    std::int64_t deadline_from_now;
    SigninOutcome result;
    std::size_t polls;
    std::vector<std::string> retry_lines;
  } cases[] = {
      {"a transaction waiting", SigninStep::wait, 0, 900'000, failure(SigninProblem::Cancelled), 1,
       {"INFO  vorn_desktop_lib::retry: step=poll attempt=1/900 result=ok"}},
      {"three redeems made", SigninStep::redeem, 3, 900'000, failure(SigninProblem::Unavailable), 0,
       {"WARN  vorn_desktop_lib::retry: step=redeem attempt=3/3 result=budget next_in_ms=0 (giving up)"}},
      {"the deadline passed", SigninStep::wait, 0, 0, failure(SigninProblem::TimedOut), 0,
       {"WARN  vorn_desktop_lib::retry: step=poll attempt=0/900 result=deadline next_in_ms=0 (giving up)"}},
  };
  // One answer serves the whole table, because only the first case gets as far as polling and a
  // denial ends it without a wait.
  script_polls({"denied"});
  // The cases share one fixture whose log, statuses and requests keep growing, so each case
  // compares only what lies beyond these marks.
  std::size_t lines_before = 0;
  std::size_t heard_before = 0;
  std::size_t requests_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigninFile file = waiting_file();
    file.step = c.step;
    file.redeem_attempts = c.redeem_attempts;
    file.deadline_ms = env->now_ms() + c.deadline_from_now;
    // The flow stores the approval time together with the redeem step, so a file resumed at that
    // step is given one too.
    if (c.step == SigninStep::redeem) file.approved_ms = env->now_ms();

    EXPECT_EQ(run(file), c.result);
    const auto requests = server.requests();
    EXPECT_EQ(requests.size() - requests_before, c.polls);
    // A stored transaction is polled as it stands; a create request here would mean that the flow
    // had started over.
    for (std::size_t i = requests_before; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, kPollPath);
    requests_before = requests.size();
    const auto lines = lines_with("vorn_desktop_lib::retry:");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()),
              c.retry_lines);
    lines_before = lines.size();
    const auto statuses = heard();
    // A file at the wait step announces its transaction exactly once, even when its deadline has
    // passed and no poll follows.
    if (c.step == SigninStep::wait) {
      ASSERT_EQ(statuses.size(), heard_before + 1);
      EXPECT_EQ(statuses.back(), awaiting_browser_status(*file.transaction));
    }
    heard_before = statuses.size();
  }
  // Resuming does not open the browser again; that belongs to a freshly created transaction.
  EXPECT_THAT(env->opened(), IsEmpty());
}

// The last thing the poll met decides how a passed deadline is reported: after a network failure
// it is Offline, after a pending answer TimedOut.
TEST_F(BrowserSignin, poll_replies_and_failures_end_the_poll_as_the_service_and_the_network_say) {
  const struct {
    const char* name;
    std::vector<std::string> answers;
    // The deadlines hold for any jitter. With 5000, the first retry wait takes 1600 to 2400 ms and
    // the pending interval 2000, so the third poll falls at 3600 to 4400; even a shortest retry of
    // 1600 from there ends at 5200, too late.
    std::int64_t deadline_ms;
    SigninOutcome result;
    // Base lengths of the waits. A retry wait that would pass the deadline is not begun, while a
    // pending interval is slept in full: with a deadline of 3000 the second wait still appears,
    // though it ends at 3600 or later.
    std::vector<std::uint64_t> sleeps;
    std::vector<std::string> signin_lines;
    // A poll that says redeemed does not end the flow by itself: the redeem request is still sent,
    // and its grant makes the session.
    bool redeemed;
  } cases[] = {
      // 2000 and 4000 ms ± 20 % of waits, and the third would pass the deadline.
      {"network until the deadline", {"network", "network", "network", "network"}, 10'000,
       failure(SigninProblem::Offline), {2000, 4000}, {}, false},
      // The second poll comes before the deadline, the third would come after it.
      {"network, pending, the deadline", {"network", "pending"}, 3000, failure(SigninProblem::TimedOut),
       {2000, 2000}, {}, false},
      // The third poll comes before the deadline; its retry would end after it.
      {"network, pending, network, the deadline", {"network", "pending", "network"}, 5000,
       failure(SigninProblem::Offline), {2000, 2000}, {}, false},
      {"a status of its own", {"later", "denied"}, 900'000, failure(SigninProblem::Cancelled), {2000},
       {"WARN  vorn_desktop_lib::signin: step=poll result=ended_Denied"}, false},
      {"cancelled", {"cancelled"}, 900'000, failure(SigninProblem::Cancelled), {},
       {"WARN  vorn_desktop_lib::signin: step=poll result=ended_Cancelled"}, false},
      {"expired", {"expired"}, 900'000, failure(SigninProblem::TimedOut), {},
       {"WARN  vorn_desktop_lib::signin: step=poll result=expired"}, false},
      {"redeemed", {"redeemed"}, 900'000, SigninOutcome{SigninSuccess{}}, {}, {}, true},
  };
  // Each case sees only what it added; "redeemed" comes last, as it signs in.
  std::size_t sleeps_before = 0;
  std::size_t lines_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call starts a new answer counter, so every case begins at its own first answer. Waits
    // beyond the last answer change nothing.
    script_polls(c.answers);
    SigninFile file = waiting_file();
    file.deadline_ms = env->now_ms() + c.deadline_ms;

    EXPECT_EQ(run(file), c.result);
    const auto sleeps = env->sleeps();
    // This must stop the test on a mismatch, as the loop below indexes into the new waits by the
    // expected count.
    ASSERT_EQ(sleeps.size() - sleeps_before, c.sleeps.size());
    for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
      const std::uint64_t slept = sleeps[sleeps_before + i];
      const std::uint64_t base = c.sleeps[i];
      // Retry delays are jittered by up to a fifth (the jitter draws from the request
      // stamp's random source, which the stand-in's replay check needs unfixed); the
      // pending interval is exact.
      if (c.answers[i] == "network") {
        // For a base of 2000 the bounds are 1600 and 2400, for 4000 they are 3200 and 4800.
        EXPECT_GE(slept, base * 4 / 5) << i;
        EXPECT_LE(slept, base * 6 / 5) << i;
      } else {
        EXPECT_EQ(slept, base) << i;
      }
    }
    sleeps_before = sleeps.size();
    const auto lines = lines_with("vorn_desktop_lib::signin:");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()),
              c.signin_lines);
    lines_before = lines.size();
    // This counts redeems since the start of the test, not of the case, which works only while the
    // one case that redeems stays last.
    EXPECT_EQ(requests_to(kRedeemPath).size(), c.redeemed ? 1u : 0u);
  }
}

// Being told to slow down does not use up the sign-in: polling goes on past the limit of 900
// attempts, and only the deadline ends it.
TEST_F(BrowserSignin, a_poll_slowed_down_at_its_last_attempt_goes_on_until_the_deadline) {
  cloud::NativeCallError slow = cloud::NativeCallError::of(Kind::Refused, 429);
  slow.code = Code::SlowDown;
  slow.retry_after_s = 5;
  env->poll_errors.assign(899, slow);
  server.script("POST", std::string(kPollPath),
                reply(429, R"({"error":"auth.native.slow_down","message":"slow","details":{"retry_after_s":5}})",
                      {{"Retry-After", "5"}}));
  SigninFile file = waiting_file();
  // This is 4,512,500 ms from now. Poll n comes at (n - 1) × 5000, so poll 903 at 4,510,000 is in
  // time and the next, at 4,515,000, would be too late.
  file.deadline_ms = env->now_ms() + 902 * 5000 + 2500;

  EXPECT_EQ(run(file), failure(SigninProblem::TimedOut));
  // Polls 900 to 903 reach the stand-in, 5000 ms apart, the last one at 902 × 5000.
  EXPECT_EQ(requests_to(kPollPath).size(), 4u);
  const auto sleeps = env->sleeps();
  ASSERT_EQ(sleeps.size(), 903u);
  // 902 waits lie between the 903 polls, and one more follows the last poll, after which the
  // deadline is found to have passed.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000), 903);
  const auto lines = lines_with("vorn_desktop_lib::retry:");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "INFO  vorn_desktop_lib::retry: step=poll attempt=903/900 result=auth.native.slow_down next_in_ms=5000");
  EXPECT_EQ(lines.back(), "WARN  vorn_desktop_lib::retry: step=poll attempt=903/900 result=deadline next_in_ms=0 (giving up)");
}

// The count has to be on disk before the request leaves, or a restart could send more redeems than
// the budget allows.
TEST_F(BrowserSignin, a_failed_write_of_the_redeem_count_sends_no_redeem) {
  script_polls({"approved"});
  SigninFile file = fresh_file();
  // The flow's writes are the new transaction, the approval with count 0, and count 1. The third
  // one fails, which leaves the first two in written().
  ops->fail_signin_write = ops->signin_writes.load() + 3;

  EXPECT_EQ(run(file), failure(SigninProblem::Unavailable));
  EXPECT_THAT(lines_with("vorn_desktop_lib::signin:"),
              ElementsAre("WARN  vorn_desktop_lib::signin: step=signin_file result=write_failed"));
  EXPECT_EQ(requests_to(kPollPath).size(), 1u);
  EXPECT_THAT(requests_to(kRedeemPath), IsEmpty());
  const auto written = ops->written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written.back().step, SigninStep::redeem);
  EXPECT_EQ(written.back().redeem_attempts, 0u);
}

// The redeem itself succeeds, but its grants cannot be installed because a session is already
// there.
TEST_F(BrowserSignin, refused_grants_keep_the_signin_file_and_free_both_locks) {
  cloud::SessionFile loaded = fixture::native_session({device_id, sign_pub});
  // The existing session is put both on disk and in the manager's memory, so that the two agree
  // when the install step refuses.
  ASSERT_TRUE(manager->persist_session(folder, loaded));
  manager->lock_state()->session = std::move(loaded);
  SigninFile file = waiting_file();
  file.step = SigninStep::redeem;
  file.approved_ms = env->now_ms();
  ASSERT_FALSE(write_signin_file(store(), file));

  EXPECT_EQ(run(file), failure(SigninProblem::Unavailable));
  EXPECT_EQ(requests_to(kRedeemPath).size(), 1u);
  EXPECT_THAT(lines_with("vorn_desktop_lib::signin:"),
              ElementsAre("WARN  vorn_desktop_lib::signin: step=install result=auth.native.busy"));
  const auto kept = read_signin_file(folder);
  ASSERT_TRUE(kept && *kept);
  // The file survives with its one redeem counted, so a later run goes on from there with two of
  // the three left.
  EXPECT_EQ((*kept)->redeem_attempts, 1u);
  // Both locks are free: taking them ends at once.
  EXPECT_FALSE(manager->cycle_lock().held());
  EXPECT_FALSE(manager->operations().held());
  EXPECT_TRUE(take_both_locks());
}

TEST_F(BrowserSignin, a_new_attempt_during_the_pending_interval_ends_the_flow_at_once) {
  script_polls({"pending"});
  SigninFile file = waiting_file();
  const std::int64_t before = env->now_ms();
  const device::SecretStore flow_store = store();
  // The flow is started directly because run() would move the clock on; here the clock must stand
  // still so that only the new attempt can end the wait.
  auto done = start(run_browser_signin(*signin, *manager, flow_store, file, attempt));
  ASSERT_EQ(clock->pending_sleep(), std::chrono::milliseconds(2000));
  signin->next_attempt();

  EXPECT_EQ(done.get(), SigninOutcome(SigninFailure{SigninProblem::Unavailable, true, false}));
  // Unchanged time shows that the wait was cut short and did not run its 2000 ms.
  EXPECT_EQ(env->now_ms(), before);
  EXPECT_EQ(requests_to(kPollPath).size(), 1u);
}

TEST_F(BrowserSignin, a_new_attempt_during_the_create_request_writes_and_opens_nothing_and_cancels_the_new_transaction) {
  vorn::test::ScriptedReply held = reply(201, R"({"transaction_id":")" + std::string(kTransactionId) +
                                                  R"(","transaction_code":")" + std::string(kTransactionCode) +
                                                  R"(","expires_at":")" + std::string(kExpiresAt) +
                                                  R"(","user_code":")" + std::string(kUserCode) + R"("})");
  // A held reply keeps the create request open until release(), which gives the test a moment when
  // the request is out and no transaction is known yet.
  held.kind = vorn::test::ScriptedReply::Kind::Hold;
  server.script("POST", std::string(kCreatePath), std::move(held));
  server.script("POST", std::string(kCancelPath), reply(200, "{}"));
  SigninFile file = fresh_file();
  ASSERT_FALSE(write_signin_file(store(), file));
  const std::string before = read_text(folder / kSigninFileName);
  const device::SecretStore flow_store = store();
  auto done = start(run_browser_signin(*signin, *manager, flow_store, file, attempt));
  // The request must have arrived before the new attempt is made; otherwise the flow might end
  // without ever creating a transaction to cancel.
  ASSERT_TRUE(server.wait_for_requests(1));
  signin->next_attempt();
  // Released only now, the reply reaches a flow that has already been replaced.
  server.release();

  EXPECT_EQ(done.get(), SigninOutcome(SigninFailure{SigninProblem::Unavailable, true, false}));
  EXPECT_EQ(read_text(folder / kSigninFileName), before);
  EXPECT_THAT(env->opened(), IsEmpty());
  EXPECT_THAT(heard(), IsEmpty());
  // The outcome does not prove that the cancel request has arrived, so the test waits for it as
  // the second request.
  ASSERT_TRUE(server.wait_for_requests(2));
  const auto cancels = requests_to(kCancelPath);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].proof_fault, "");
  // The file on disk never held this transaction, so the id and code can only come from the late
  // reply.
  EXPECT_EQ(text_member(cancels[0].body, "transaction_id"), kTransactionId);
  EXPECT_EQ(text_member(cancels[0].body, "transaction_code"), kTransactionCode);
}

// Control characters and outer spaces are dropped and the rest is cut to 120 characters; if
// nothing is left, the fallback name is sent.
TEST_F(BrowserSignin, the_machine_name_becomes_the_device_name_or_the_fallback) {
  const std::string visible(130, 'v');
  std::string accented;
  // Each round adds one character of two bytes, so the 120 characters kept make 240 bytes: the
  // limit counts characters and does not split one.
  for (int i = 0; i < 130; ++i) accented += "\xc3\xa9";
  const struct {
    const char* name;
    std::optional<std::string> machine;
    std::string sent;
  } cases[] = {
      {"control characters only", std::string("\x01\x02"), "Vorn on Linux"},
      {"empty", std::string(), "Vorn on Linux"},
      {"none", std::nullopt, "Vorn on Linux"},
      {"a tab and spaces", std::string(" host\tname "), "hostname"},
      {"C1 controls", std::string("a\xc2\x85" "b\xc2\x9f"), "ab"},
      {"130 visible characters", visible, visible.substr(0, 120)},
      {"130 two-byte characters", accented, accented.substr(0, 240)},
  };
  // Refusing the create request ends each case right after the one request that carries the name.
  server.script("POST", std::string(kCreatePath), refusal(400, "auth.native.invalid_request"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The flow runs on another thread, so the environment's fields are changed under its mutex.
      const std::scoped_lock lock(env->mutex);
      env->name = c.machine;
    }
    SigninFile file = fresh_file();
    EXPECT_EQ(run(file), SigninOutcome(SigninFailure{SigninProblem::Unavailable, false, true}));
    const auto creates = requests_to(kCreatePath);
    ASSERT_FALSE(creates.empty());
    EXPECT_EQ(text_member(creates.back().body, "device_name"), c.sent);
  }
}

// The files are compared with the loaded identity at every step, not just at the start, so a
// resumed flow cannot send a request under an identity the folder no longer bears out.
TEST_F(BrowserSignin, an_identity_that_no_longer_matches_its_files_ends_each_step_before_its_request) {
  auto pin = device::read_app_device_pin(folder);
  ASSERT_TRUE(pin.pin.has_value());
  // Only the pin on disk changes; the identity already loaded keeps its old device id, and the two
  // now conflict.
  pin.pin->device_id = "LKE6AHNCJW2NSN4WHRUYIJAOLI";
  ASSERT_TRUE(device::write_app_device_pin(store(), *pin.pin));
  for (const SigninStep step : {SigninStep::create, SigninStep::wait, SigninStep::redeem}) {
    SCOPED_TRACE(signin_step_text(step));
    SigninFile file = waiting_file();
    file.step = step;
    EXPECT_EQ(run(file), failure(SigninProblem::Unavailable));
    EXPECT_EQ(lines_with("vorn_desktop_lib::signin:").back(),
              "WARN  vorn_desktop_lib::signin: step=" +
                  std::string(step == SigninStep::wait ? "poll" : signin_step_text(step)) +
                  " result=parts_DeviceKeyConflict");
  }
  // Checked once after the loop, this covers all three steps.
  EXPECT_THAT(server.requests(), IsEmpty());
}

// The application's environment: the opener is the first `xdg-open` on PATH, here
// one that records its argument vector whole.
TEST_F(BrowserSignin, the_application_s_environment_opens_the_authorize_address_with_the_user_code) {
  const std::filesystem::path bin = home.path() / "bin";
  std::filesystem::create_directory(bin);
  const std::filesystem::path record = home.path() / "opened";
  // The script writes to a side file and renames it, so the record appears complete and the test
  // cannot read it half written. It holds the argument count, then each argument, each followed by
  // a bar.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " + record.string() + ".part\nmv " +
                                   record.string() + ".part " + record.string() + "\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The test's folder comes first so that its xdg-open is found before a real one; the system
  // folders stay on the path because the script needs mv.
  const ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  script_polls({"denied"});
  Signin app_signin(make_app_signin_environment(app));
  // Attempts are numbered by each Signin object, so the fixture's own attempt does not serve for
  // this one.
  const std::uint64_t app_attempt = app_signin.next_attempt();
  SigninFile file = fresh_file();
  // The application's environment has its own clock, so the times set by fresh_file() from the
  // test environment are replaced to keep the deadline ahead.
  file.started_ms = app_signin.environment().now_ms();
  file.deadline_ms = file.started_ms + 900'000;
  const device::SecretStore flow_store = store();

  // The first poll is denied, so no wait comes up and the result can be taken without advancing a
  // clock.
  EXPECT_EQ(start(run_browser_signin(app_signin, *manager, flow_store, file, app_attempt)).get(),
            SigninOutcome(failure(SigninProblem::Cancelled)));
  ASSERT_TRUE(wait_for_file(record));
  // The leading 1 shows that the whole address, fragment included, arrived as a single argument.
  EXPECT_EQ(read_text(record), "1|" VORN_TEST_WEB_HOST "/account/authorize#code=ABCDE-FGHJK|");
}

}  // namespace
}  // namespace vorn::desktop::signin
