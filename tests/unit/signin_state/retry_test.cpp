// The retry routine: the classification of every failure, the schedules' delays,
// the jitter drawn from the request stamp's random sources, the deadline and
// slow-down rules, the key-exchange conflict outcomes and the supersession of a
// waiting step, with the log line of each decision. Waits run on the manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "signin/retry.hpp"
#include "signin/signin_state.hpp"
#include "signin_fixture.hpp"

namespace vorn::desktop::signin {
namespace {

using ::testing::Contains;
using Kind = cloud::NativeCallError::Kind;
using Code = native_transport::NativeErrorCode;
using std::chrono::milliseconds;

// The status stays 0 for failures without an HTTP answer, such as a transport error.
cloud::NativeCallError of(Kind kind, std::uint16_t status = 0) { return cloud::NativeCallError::of(kind, status); }

// Takes the HTTP status from the code, as in a real refusal. The delay and the fingerprint are
// absent unless given, which is a different case from a delay of 0 or an empty fingerprint.
cloud::NativeCallError refused(Code code, std::optional<std::uint32_t> retry_after_s = std::nullopt,
                               std::optional<std::string> fingerprint = std::nullopt) {
  cloud::NativeCallError error = of(Kind::Refused, native_transport::http_status(code));
  error.code = code;
  error.retry_after_s = retry_after_s;
  error.registered_kx_fingerprint = std::move(fingerprint);
  return error;
}

// A stop carries no service delay and no slow-down mark, just the problem to report.
RetryDecision stop(SigninProblem problem) { return {false, std::nullopt, false, problem}; }
// The problem given here is what the user is told if the retries later run out.
RetryDecision retry(SigninProblem reason, std::optional<std::uint32_t> server_s = std::nullopt, bool slow = false) {
  return {true, server_s, slow, reason};
}

TEST(RetryClassification, every_row_of_the_table) {
  using P = SigninProblem;
  struct Row {
    RetryStep step;
    cloud::NativeCallError error;
    RetryDecision decision;
    std::string label;
  };
  // Transport errors and statuses from 500 up are retried, while 404 and 499 stop. A bad proof or
  // missing authorization means signed out in the hand-over step and merely unavailable in the
  // others shown. The service's delay for slow_down is 2 seconds when absent and is kept between 1
  // and 60, so 0 becomes 1 and 600 becomes 60. The slow-down mark is set for polls alone: the
  // create step keeps its 7 seconds without it. Unavailable drops its 30 seconds.
  const std::vector<Row> rows = {
      {RetryStep::Create, of(Kind::Build), stop(P::Unavailable), "invalid_request"},
      {RetryStep::Poll, of(Kind::Unexpected, 200), stop(P::Unavailable), "decode_200"},
      {RetryStep::Create, of(Kind::Transport), retry(P::Offline), "network"},
      {RetryStep::Create, of(Kind::NotFound, 404), stop(P::Unavailable), "unsupported_404"},
      {RetryStep::Poll, of(Kind::Status, 503), retry(P::Unavailable), "http_503"},
      {RetryStep::Poll, of(Kind::Status, 500), retry(P::Unavailable), "http_500"},
      {RetryStep::Poll, of(Kind::Status, 404), stop(P::Unavailable), "http_404"},
      {RetryStep::Poll, of(Kind::Status, 499), stop(P::Unavailable), "http_499"},
      {RetryStep::Create, refused(Code::InvalidRequest), stop(P::Unavailable), "auth.native.invalid_request"},
      {RetryStep::Handover, refused(Code::InvalidProof), stop(P::SignedOut), "auth.native.invalid_proof"},
      {RetryStep::Poll, refused(Code::InvalidProof), stop(P::Unavailable), "auth.native.invalid_proof"},
      {RetryStep::Handover, refused(Code::Unauthorized), stop(P::SignedOut), "auth.native.unauthorized"},
      {RetryStep::Redeem, refused(Code::Unauthorized), stop(P::Unavailable), "auth.native.unauthorized"},
      {RetryStep::Cancel, refused(Code::NotFound), stop(P::Unavailable), "auth.native.not_found"},
      {RetryStep::Poll, refused(Code::Denied), stop(P::Cancelled), "auth.native.denied"},
      {RetryStep::Cancel, refused(Code::Cancelled), stop(P::Cancelled), "auth.native.cancelled"},
      {RetryStep::Poll, refused(Code::Expired), stop(P::TimedOut), "auth.native.expired"},
      {RetryStep::Redeem, refused(Code::Used), stop(P::Unavailable), "auth.native.used"},
      {RetryStep::Redeem, refused(Code::Committed), stop(P::Unavailable), "auth.native.committed"},
      {RetryStep::Create, refused(Code::Busy), stop(P::Unavailable), "auth.native.busy"},
      {RetryStep::Redeem, refused(Code::AccountChanged), stop(P::Unavailable), "auth.native.account_changed"},
      {RetryStep::Create, refused(Code::IdempotencyConflict), stop(P::Unavailable),
       "auth.native.idempotency_conflict"},
      {RetryStep::Poll, refused(Code::SlowDown), retry(P::Unavailable, 2, true), "auth.native.slow_down"},
      {RetryStep::Poll, refused(Code::SlowDown, 0), retry(P::Unavailable, 1, true), "auth.native.slow_down"},
      {RetryStep::Poll, refused(Code::SlowDown, 600), retry(P::Unavailable, 60, true), "auth.native.slow_down"},
      {RetryStep::Create, refused(Code::SlowDown, 7), retry(P::Unavailable, 7, false), "auth.native.slow_down"},
      {RetryStep::Create, refused(Code::RateLimited), retry(P::RateLimited), "auth.native.rate_limited"},
      {RetryStep::Poll, refused(Code::RateLimited, 90), retry(P::RateLimited, 60), "auth.native.rate_limited"},
      {RetryStep::Poll, refused(Code::Unavailable, 30), retry(P::Unavailable), "auth.native.unavailable"},
      {RetryStep::Create, refused(Code::Unsupported), stop(P::Unavailable), "auth.native.unsupported"},
      {RetryStep::Create, refused(Code::DeviceKeyConflict), stop(P::DeviceKeyConflict), "device.key_conflict"},
      {RetryStep::Create, refused(Code::DeviceKxConflict), stop(P::DeviceKxConflict), "device.kx_conflict"},
      {RetryStep::Create, refused(Code::DeviceLimit), stop(P::DeviceLimit), "device.limit"},
      {RetryStep::Redeem, refused(Code::WorkspaceSuspended), stop(P::Workspace), "workspace.suspended"},
      {RetryStep::Redeem, refused(Code::WorkspaceLapsed), stop(P::Workspace), "workspace.lapsed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(classify_retry(row.step, row.error), row.decision);
    // The label depends on the error alone, not on the step, and is the text after result= in the
    // log lines.
    EXPECT_EQ(retry_result_label(row.error), row.label);
  }
}

TEST(RetrySchedule, base_delay_by_failure_count) {
  struct Row {
    RetryPolicy policy;
    std::uint32_t failures;
    std::uint64_t delay;
  };
  // No failure counts like one, and a table stays at its last entry, so a poll waits 30000 after
  // five failures and after nine. An exponential delay doubles for each further failure: for the
  // hand-over six give 5000 × 32 = 160000, and seven would give 320000 but are capped at 300000.
  // The doubling stops after 32 steps, so 40 failures give 5000 × 2^32. A product too large for 64
  // bits becomes the largest value instead of wrapping round, and an empty table gives 0.
  const std::vector<Row> rows = {
      {RetryPolicy::poll(0), 0, 2000},
      {RetryPolicy::poll(0), 1, 2000},
      {RetryPolicy::poll(0), 5, 30000},
      {RetryPolicy::poll(0), 9, 30000},
      {RetryPolicy::create(0), 4, 16000},
      {RetryPolicy::handover(0), 1, 5000},
      {RetryPolicy::handover(0), 6, 160000},
      {RetryPolicy::handover(0), 7, 300000},
      {RetryPolicy::handover(0), 40, 300000},
      {RetryPolicy::handover(0), std::numeric_limits<std::uint32_t>::max(), 300000},
      {{ExponentialSchedule{5000, std::numeric_limits<std::uint64_t>::max()}, "x", 0, 1}, 40, 5000ULL << 32},
      {{ExponentialSchedule{1ULL << 40, std::numeric_limits<std::uint64_t>::max()}, "x", 0, 1}, 33,
       std::numeric_limits<std::uint64_t>::max()},
      {{TableSchedule{}, "x", 0, 1}, 3, 0},
      {RetryPolicy::legacy_cancel(0), 3, 30000},
  };
  // Taken by value because the failure count is written into the row's policy before the delay is
  // asked for.
  for (Row row : rows) {
    row.policy.failures = row.failures;
    SCOPED_TRACE(std::string(row.policy.name) + " " + std::to_string(row.failures));
    EXPECT_EQ(base_delay(row.policy), row.delay);
  }
}

TEST(RetrySchedule, the_six_schedules) {
  const RetryPolicy create = RetryPolicy::create(1000);
  EXPECT_EQ(create.name, "create");
  // The start time plus 60000. Deadlines are points in time, not durations; a poll's is passed in
  // ready-made, as the next deadline check shows.
  EXPECT_EQ(create.deadline_ms, 61000);
  EXPECT_EQ(create.max_attempts, 5u);
  EXPECT_EQ(RetryPolicy::poll(1700000900000).deadline_ms, 1700000900000);
  EXPECT_EQ(RetryPolicy::poll(0).max_attempts, 900u);
  // Counts 600000 ms from the first argument, giving 605000. When that one is absent the second
  // argument takes its place and gives 609000. The last argument carries over earlier tries: it
  // sets both the attempt and the failure count, so a resumed redeem does not start afresh.
  const RetryPolicy approved = RetryPolicy::redeem(5000, 9000, 2);
  EXPECT_EQ(approved.deadline_ms, 605000);
  EXPECT_EQ(approved.attempt, 2u);
  EXPECT_EQ(approved.failures, 2u);
  EXPECT_EQ(approved.max_attempts, 3u);
  EXPECT_EQ(RetryPolicy::redeem(std::nullopt, 9000, 0).deadline_ms, 609000);
  EXPECT_EQ(RetryPolicy::handover(0).deadline_ms, 2400000);
  EXPECT_EQ(RetryPolicy::handover(0).max_attempts, 10u);
  EXPECT_EQ(RetryPolicy::cancel(100).deadline_ms, 10100);
  EXPECT_EQ(RetryPolicy::cancel(100).max_attempts, 2u);
  EXPECT_EQ(RetryPolicy::legacy_cancel(0).deadline_ms, 60000);
  EXPECT_EQ(RetryPolicy::legacy_cancel(0).max_attempts, 3u);
}

// retry_with_policy on the manual clock, with the jitter's drawn value fixed.
class RetryDriver : public test::SigninFixture {
 protected:
  // The error is kept in the task's frame: the routine reads it after it starts.
  static boost::asio::awaitable<RetryOutcome> drive(std::uint64_t attempt, Signin& signin, RetryPolicy& policy,
                                                    cloud::NativeCallError error, RetryStep step) {
    // Policy and signin are held by reference, so a caller has to keep its policy alive until the
    // future is ready. The routine also changes the policy, which the tests read afterwards.
    co_return co_await retry_with_policy(attempt, signin, policy, error, step);
  }
  std::future<RetryOutcome> start(RetryPolicy& policy, const cloud::NativeCallError& error, RetryStep step) {
    // Qualified because this class's own start hides the one of the base class.
    return SigninFixture::start(drive(attempt, *signin, policy, error, step));
  }
  // The outcome of a step that does not wait.
  RetryOutcome decide(RetryPolicy& policy, const cloud::NativeCallError& error, RetryStep step) {
    // The count before and after shows that the decision was made without a sleep; the clock is
    // not moved here.
    const std::size_t sleeps = env->sleeps().size();
    auto outcome = start(policy, error, step);
    // Limited in real time, so a step that does not finish is recorded as a failure.
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(env->sleeps().size(), sleeps);
    return outcome.get();
  }
  // The outcome once the one sleep, of `expected`, has passed.
  RetryOutcome after_sleep(RetryPolicy& policy, const cloud::NativeCallError& error, RetryStep step,
                           std::uint64_t expected) {
    auto outcome = start(policy, error, step);
    // The sleep has to be seen before the clock moves: this ties the outcome to the expected wait,
    // and advancing then ends that sleep.
    EXPECT_EQ(env->clock().pending_sleep(), milliseconds(expected));
    env->clock().advance_to_next();
    return outcome.get();
  }

  // Makes this the current attempt before each test body runs. A further call of next_attempt
  // supersedes it, which one of the tests below uses.
  std::uint64_t attempt = signin->next_attempt();
  CapturedLog log;
};

TEST_F(RetryDriver, create_first_delay_follows_the_drawn_value) {
  struct Row {
    std::uint32_t u;
    std::uint64_t delay;
  };
  // The draw maps onto a factor from 0.8 to 1.2: for a base of 2000, the smallest value gives
  // 1600, the largest 2400 and the middle one 2000.
  for (const Row row : {Row{0xFFFFFFFF, 2400}, Row{0, 1600}, Row{0x7FFFFFFF, 2000}}) {
    const test::FixedJitter jitter(row.u);
    // Made anew for each row because the sleep of the row before has moved the clock on and the
    // deadline counts from now.
    RetryPolicy policy = RetryPolicy::create(env->now_ms());
    policy.attempt = 1;
    EXPECT_EQ(after_sleep(policy, of(Kind::Transport), RetryStep::Create, row.delay),
              RetryOutcome(RetryNow{SigninProblem::Offline}));
    // The routine counts the failure itself; the policy started at 0.
    EXPECT_EQ(policy.failures, 1u);
  }
  EXPECT_THAT(log.lines(),
              Contains("INFO  vorn_desktop_lib::retry: step=create attempt=1/5 result=network next_in_ms=2400"));
  EXPECT_THAT(log.lines(),
              Contains("INFO  vorn_desktop_lib::retry: step=create attempt=1/5 result=network next_in_ms=1600"));
}

TEST_F(RetryDriver, a_delay_ending_at_the_deadline_gives_up_with_the_remembered_reason) {
  const test::FixedJitter jitter(0xFFFFFFFF);
  RetryPolicy policy = RetryPolicy::create(env->now_ms());
  policy.attempt = 2;
  policy.failures = 1;  // the second failure: 4000 × 1.2
  // Exactly the length of the wait. A wait must end before the deadline, so one that ends on it is
  // not begun.
  policy.deadline_ms = env->now_ms() + 4800;
  EXPECT_EQ(decide(policy, of(Kind::Status, 502), RetryStep::Create),
            RetryOutcome(SigninFailure{SigninProblem::Unavailable, false, false}));
  EXPECT_THAT(log.lines(), Contains("WARN  vorn_desktop_lib::retry: step=create attempt=2/5 result=http_502 "
                                    "next_in_ms=0 (giving up)"));

  // One millisecond more and it waits.
  policy.failures = 1;
  // With the failure count set back as well, the wait is again 4000 × 1.2 = 4800, now one
  // millisecond inside the deadline.
  policy.deadline_ms = env->now_ms() + 4801;
  EXPECT_EQ(after_sleep(policy, of(Kind::Status, 502), RetryStep::Create, 4800),
            RetryOutcome(RetryNow{SigninProblem::Unavailable}));
}

TEST_F(RetryDriver, attempts_used_up_give_up) {
  const test::FixedJitter jitter(0);
  RetryPolicy policy = RetryPolicy::create(env->now_ms());
  // The fifth of five attempts has been made, so the step gives up although nearly the whole
  // minute is left.
  policy.attempt = 5;
  EXPECT_EQ(decide(policy, of(Kind::Transport), RetryStep::Create),
            RetryOutcome(SigninFailure{SigninProblem::Offline, false, false}));
  EXPECT_THAT(log.lines(), Contains("WARN  vorn_desktop_lib::retry: step=create attempt=5/5 result=network "
                                    "next_in_ms=0 (giving up)"));
}

TEST_F(RetryDriver, slow_down_waits_for_the_service_without_counting_a_failure) {
  const test::FixedJitter jitter(0);  // the schedule's 2000 ms jittered to 1600
  struct Row {
    std::optional<std::uint32_t> retry_after_s;
    std::uint64_t wait;
  };
  // The wait is the longer of the schedule and the service's delay. A delay of 0 is raised to 1000
  // ms, so the schedule's 1600 wins. 600 seconds are cut to 60. An absent delay counts as 2000 ms,
  // which is more than 1600.
  for (const Row row : {Row{0, 1600}, Row{600, 60000}, Row{std::nullopt, 2000}}) {
    // Far enough away that the deadline plays no part in these rows.
    RetryPolicy policy = RetryPolicy::poll(env->now_ms() + 900'000);
    policy.attempt = 1;
    EXPECT_EQ(after_sleep(policy, refused(Code::SlowDown, row.retry_after_s), RetryStep::Poll, row.wait),
              RetryOutcome(RetryNow{SigninProblem::Unavailable}));
    // The count stays at 0, so a service asking for slower polls does not push the schedule
    // towards its longer delays.
    EXPECT_EQ(policy.failures, 0u);
  }
}

TEST_F(RetryDriver, unavailable_ignores_the_services_retry_after) {
  const test::FixedJitter jitter(0x7FFFFFFF);
  RetryPolicy policy = RetryPolicy::poll(env->now_ms() + 900'000);
  policy.attempt = 1;
  // With the jitter at its middle the schedule gives 2000, and the 30 seconds named by the service
  // have no effect.
  EXPECT_EQ(after_sleep(policy, refused(Code::Unavailable, 30), RetryStep::Poll, 2000),
            RetryOutcome(RetryNow{SigninProblem::Unavailable}));
  // Counted as a failure, unlike a slow-down, so the next delay may grow.
  EXPECT_EQ(policy.failures, 1u);
}

TEST_F(RetryDriver, rate_limited_waits_the_longer_of_schedule_and_service) {
  const test::FixedJitter jitter(0);
  RetryPolicy policy = RetryPolicy::create(env->now_ms());
  policy.attempt = 1;
  // The schedule gives 2000 × 0.8 = 1600 and the service asks for 9 seconds. The jitter applies to
  // the schedule alone, as the 9000 come through unchanged.
  EXPECT_EQ(after_sleep(policy, refused(Code::RateLimited, 9), RetryStep::Create, 9000),
            RetryOutcome(RetryNow{SigninProblem::RateLimited}));
}

TEST_F(RetryDriver, a_poll_past_its_attempts_follows_slow_down_until_the_deadline) {
  const test::FixedJitter jitter(0);
  RetryPolicy policy = RetryPolicy::poll(env->now_ms() + 6000);
  // The attempts are used up, which would end any other retry; for a poll told to slow down, the
  // deadline is the limit that counts.
  policy.attempt = 900;
  EXPECT_EQ(after_sleep(policy, refused(Code::SlowDown, 5), RetryStep::Poll, 5000),
            RetryOutcome(RetryNow{SigninProblem::Unavailable}));
  EXPECT_THAT(log.lines(), Contains("INFO  vorn_desktop_lib::retry: step=poll attempt=900/900 "
                                    "result=auth.native.slow_down next_in_ms=5000"));

  // Within its attempts, a jittered delay past the deadline also gives way to it.
  RetryPolicy late = RetryPolicy::poll(env->now_ms() + 1000);
  late.attempt = 3;
  // The wait of 5000 goes 4000 past the deadline and is still made: for a slow-down the deadline
  // is compared with the present time, not with the end of the wait.
  EXPECT_EQ(after_sleep(late, refused(Code::SlowDown, 5), RetryStep::Poll, 5000),
            RetryOutcome(RetryNow{SigninProblem::Unavailable}));

  // At the deadline it stops; so does a poll past its attempts without slow-down.
  policy.deadline_ms = env->now_ms();
  EXPECT_EQ(decide(policy, refused(Code::SlowDown, 5), RetryStep::Poll),
            RetryOutcome(SigninFailure{SigninProblem::Unavailable, false, false}));
  policy.deadline_ms = env->now_ms() + 900'000;
  // The deadline is far off again, so this stop comes from the 900 attempts. It carries the reason
  // of this last error, RateLimited.
  EXPECT_EQ(decide(policy, refused(Code::RateLimited, 5), RetryStep::Poll),
            RetryOutcome(SigninFailure{SigninProblem::RateLimited, false, false}));
}

TEST_F(RetryDriver, key_exchange_conflict_outcomes) {
  const std::string fingerprint(64, 'a');
  struct Row {
    std::optional<std::string> fingerprint;
    RetryStep step;
    RetryOutcome outcome;
  };
  // An absent fingerprint and an empty one differ: without one the conflict is still reported as a
  // KeyExchangeConflict, while an empty text gives a plain failure. The flag is true for the
  // create step and false for redeem and poll, in both kinds of outcome.
  const std::vector<Row> rows = {
      {fingerprint, RetryStep::Create, KeyExchangeConflict{fingerprint, true}},
      {fingerprint, RetryStep::Redeem, KeyExchangeConflict{fingerprint, false}},
      {std::nullopt, RetryStep::Create, KeyExchangeConflict{std::nullopt, true}},
      {std::nullopt, RetryStep::Poll, KeyExchangeConflict{std::nullopt, false}},
      {std::string(), RetryStep::Create, SigninFailure{SigninProblem::DeviceKxConflict, false, true}},
      {std::string(), RetryStep::Poll, SigninFailure{SigninProblem::DeviceKxConflict, false, false}},
  };
  for (const Row& row : rows) {
    RetryPolicy policy = RetryPolicy::create(env->now_ms());
    policy.attempt = 1;
    // A conflict is decided at once; decide also checks that no sleep took place, although the
    // first of five attempts leaves room for more.
    EXPECT_EQ(decide(policy, refused(Code::DeviceKxConflict, std::nullopt, row.fingerprint), row.step), row.outcome);
  }
  // Other stops carry at_create for the create step only.
  RetryPolicy policy = RetryPolicy::create(env->now_ms());
  EXPECT_EQ(decide(policy, refused(Code::DeviceLimit), RetryStep::Create),
            RetryOutcome(SigninFailure{SigninProblem::DeviceLimit, false, true}));
  EXPECT_EQ(decide(policy, refused(Code::Expired), RetryStep::Poll),
            RetryOutcome(SigninFailure{SigninProblem::TimedOut, false, false}));
  EXPECT_THAT(log.lines(), Contains("WARN  vorn_desktop_lib::retry: step=create attempt=1/5 "
                                    "result=device.kx_conflict next_in_ms=0 (giving up)"));
}

TEST_F(RetryDriver, a_new_attempt_cuts_the_wait_short) {
  const test::FixedJitter jitter(0);
  RetryPolicy policy = RetryPolicy::handover(env->now_ms());
  policy.attempt = 1;
  auto outcome = start(policy, of(Kind::Transport), RetryStep::Handover);
  // The first hand-over delay of 5000 times 0.8. The check also makes sure that the step is
  // already waiting when the new attempt begins.
  ASSERT_EQ(env->clock().pending_sleep(), milliseconds(4000));
  signin->next_attempt();
  // Reported as superseded with Unavailable, not with the Offline that the transport error would
  // have given.
  EXPECT_EQ(outcome.get(), RetryOutcome(SigninFailure{SigninProblem::Unavailable, true, false}));
  // The interrupted wait must not leave its sleep behind on the clock.
  EXPECT_TRUE(env->clock().idle());
}

TEST(RetryJitter, no_random_source_ends_the_program) {
  // The statement runs in a child process, so switching off both random sources there does not
  // reach the other tests.
  EXPECT_DEATH(
      {
        cloud::set_stamp_random_for_tests(cloud::StampRandomForTests{{}, true, true});
        (void)retry_jitter_draw();
      },
      "internal error: retry: no random source");
}

TEST(RetryJitter, the_value_is_read_little_endian_from_the_preferred_source) {
  const test::FixedJitter jitter(0x12345678);
  EXPECT_EQ(retry_jitter_draw(), 0x12345678u);
  // The fallback stands in when the preferred source fails.
  cloud::set_stamp_random_for_tests(cloud::StampRandomForTests{{0x01, 0x02, 0x03, 0x04}, true, false});
  // The first byte drawn is the lowest: 01 02 03 04 gives 0x04030201.
  EXPECT_EQ(retry_jitter_draw(), 0x04030201u);
}

// The plain rule of the cancels: no jitter, no service delay, its give-ups logged.
TEST_F(RetryDriver, plain_rule_delays_and_give_ups) {
  struct Row {
    cloud::NativeCallError error;
    std::uint32_t attempt;
    std::int64_t deadline_in;
    std::optional<milliseconds> delay;
    std::string line;
  };
  // The base delay is 2000. The 30 seconds from the service are ignored in the first row. The
  // second row has used both attempts. In the third the delay would end exactly on the deadline,
  // which is already too late. In the fourth the error itself is one that stops. A row without a
  // delay is a give-up.
  const std::vector<Row> rows = {
      {refused(Code::SlowDown, 30), 1, 10000, milliseconds(2000),
       "INFO  vorn_desktop_lib::retry: step=cancel attempt=1/2 result=auth.native.slow_down next_in_ms=2000"},
      {of(Kind::Status, 500), 2, 10000, std::nullopt,
       "WARN  vorn_desktop_lib::retry: step=cancel attempt=2/2 result=http_500 next_in_ms=0 (giving up)"},
      {of(Kind::Transport), 1, 2000, std::nullopt,
       "WARN  vorn_desktop_lib::retry: step=cancel attempt=1/2 result=network next_in_ms=0 (giving up)"},
      {refused(Code::Cancelled), 1, 10000, std::nullopt,
       "WARN  vorn_desktop_lib::retry: step=cancel attempt=1/2 result=auth.native.cancelled next_in_ms=0 "
       "(giving up)"},
  };
  for (const Row& row : rows) {
    RetryPolicy policy = RetryPolicy::cancel(env->now_ms());
    // Replaces the deadline that cancel() has set, so a row can place it right at the end of the
    // delay.
    policy.deadline_ms = env->now_ms() + row.deadline_in;
    policy.attempt = row.attempt;
    // Returns the delay and leaves the waiting to its caller, so no clock has to be moved here.
    EXPECT_EQ(plain_retry_delay(*env, policy, row.error), row.delay);
    // The failure is counted for give-ups too, and here also for a slow-down, which a poll would
    // not count.
    EXPECT_EQ(policy.failures, 1u);
    EXPECT_THAT(log.lines(), Contains(row.line));
  }
}

}  // namespace
}  // namespace vorn::desktop::signin
