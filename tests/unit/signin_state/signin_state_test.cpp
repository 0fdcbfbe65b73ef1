// The sign-in state: stores of replaced attempts dropped, the attempt ids the
// snapshot reports, the waits a new attempt ends, the resets after a sign-out and a
// sign-out command, and the status JSON the front end gets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/wire_text.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "secret_releases.hpp"
#include "session/signout_debts.hpp"
#include "session_fixture.hpp"
#include "signin/daemon_view.hpp"
#include "signin_home.hpp"

namespace vorn::desktop::signin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;

// The exact text of a default-constructed status. Tests compare it byte for byte with snapshots,
// the cancel reply and event payloads, so key order and the absence of spaces count.
constexpr std::string_view kIdleJson =
    R"({"status":"idle","user_code":null,"verification_uri":null,"expires_at":null,"problem":null,"attempt_id":null})";

// The values are positional: code, address and expiry come first and the kind stands fifth,
// although the JSON puts the status first. Problem and attempt id stay absent, so a test that
// needs either sets it on its own copy.
SigninStatus awaiting() {
  return {"ABCDE-FGHJK", "https://vorn.example/account/authorize", "2030-01-01T00:00:00Z", std::nullopt,
          SigninStatusKind::AwaitingBrowser, std::nullopt};
}

// Code, address, expiry and attempt id keep their absent defaults, so two statuses built from the
// same arguments compare equal.
SigninStatus of_kind(SigninStatusKind kind, std::optional<SigninProblem> problem = std::nullopt) {
  SigninStatus status;
  status.status = kind;
  status.problem = problem;
  return status;
}

TEST(SigninStatusJson, all_six_keys_in_order_with_null_for_absent) {
  EXPECT_EQ(serialize_signin_status(SigninStatus{}), kIdleJson);
  SigninStatus full = awaiting();
  // The quote inside the id makes the serializer escape it: a"b must come out as a\"b.
  full.attempt_id = "a\"b";
  // A failed status that still carries a code and an expiry shows that fields are written by
  // presence, whatever the kind.
  full.status = SigninStatusKind::Failed;
  full.problem = SigninProblem::DeviceKxConflict;
  EXPECT_EQ(serialize_signin_status(full),
            R"({"status":"failed","user_code":"ABCDE-FGHJK","verification_uri":"https://vorn.example/account/)"
            R"(authorize","expires_at":"2030-01-01T00:00:00Z","problem":"device_kx_conflict","attempt_id":"a\"b"})");
  // Only the start of the text is compared, which pins the status as the first key. Idle and
  // failed are covered by the full texts above.
  for (const auto& [kind, text] : std::vector<std::pair<SigninStatusKind, std::string>>{
           {SigninStatusKind::AwaitingBrowser, "awaiting_browser"},
           {SigninStatusKind::Finishing, "finishing"},
           {SigninStatusKind::SignedIn, "signed_in"}}) {
    EXPECT_TRUE(serialize_signin_status(of_kind(kind)).starts_with("{\"status\":\"" + text + "\",")) << text;
  }
}

using SigninState = test::SigninHome;

TEST_F(SigninState, a_status_of_a_replaced_attempt_is_dropped) {
  // The first attempt exists only to be replaced, so that current - 1 below is the number of a
  // real earlier attempt. This relies on the counter rising by one per attempt.
  signin->next_attempt();
  const std::uint64_t current = signin->next_attempt();
  signin->set_status(current - 1, of_kind(SigninStatusKind::Failed, SigninProblem::Offline));
  EXPECT_EQ(signin->status(), SigninStatus{});
  EXPECT_THAT(heard(), IsEmpty());
  EXPECT_THAT(emitted(), IsEmpty());
  EXPECT_FALSE(signin->ensure_current(current - 1));
  EXPECT_EQ(signin->ensure_current(current - 1).error(), (SigninFailure{SigninProblem::Unavailable, true, false}));

  // The current attempt's store reaches the listener alone, never an event.
  signin->set_status(current, awaiting());
  EXPECT_THAT(heard(), ElementsAre(awaiting()));
  EXPECT_THAT(emitted(), IsEmpty());
}

TEST_F(SigninState, the_snapshot_reports_the_stored_id_when_idle_and_the_attempts_otherwise) {
  const std::uint64_t first = signin->next_attempt();
  SigninStatus idle;
  // An idle status has no attempt to report, so the snapshot hands back the stored id unchanged.
  idle.attempt_id = "X";
  signin->set_status(first, idle);
  EXPECT_EQ(signin->status().attempt_id, "X");

  // Beginning an attempt does more than take the next number: it stores a finishing status, draws
  // a fresh id and marks the attempt as running.
  const std::uint64_t attempt = signin->begin_attempt();
  const SigninStatus begun = signin->status();
  EXPECT_EQ(begun.status, SigninStatusKind::Finishing);
  ASSERT_TRUE(begun.attempt_id.has_value());
  EXPECT_TRUE(cloud::is_uuid_v4(*begun.attempt_id));
  EXPECT_TRUE(signin->is_running());

  SigninStatus finishing = of_kind(SigninStatusKind::Finishing);
  // While the status is not idle the attempt's own id wins, so the stored "Y" must not show in the
  // snapshot.
  finishing.attempt_id = "Y";
  signin->set_status(attempt, finishing);
  EXPECT_EQ(signin->status().attempt_id, begun.attempt_id);
  EXPECT_EQ(signin->live_status(), signin->status());

  // Each attempt has an id of its own.
  signin->begin_attempt();
  EXPECT_NE(signin->status().attempt_id, begun.attempt_id);
}

TEST_F(SigninState, live_only_while_running_and_awaiting_or_finishing) {
  const std::uint64_t attempt = signin->begin_attempt();
  signin->set_status(attempt, awaiting());
  EXPECT_TRUE(signin->live_status().has_value());
  // Signed in is a final kind: the attempt is still marked as running here, yet there is no live
  // status.
  signin->set_status(attempt, of_kind(SigninStatusKind::SignedIn));
  EXPECT_FALSE(signin->live_status().has_value());
  // The opposite case: the kind is awaiting again, and only the missing running mark makes the
  // status not live.
  signin->set_status(attempt, awaiting());
  signin->finish_attempt(attempt);
  EXPECT_FALSE(signin->is_running());
  EXPECT_FALSE(signin->live_status().has_value());

  // Marking and finishing act for the current attempt only.
  signin->mark_running(attempt);
  EXPECT_TRUE(signin->is_running());
  // Taking a new number leaves the running mark as it was. The finish for the old number is then
  // ignored, and only the later one clears the mark.
  const std::uint64_t later = signin->next_attempt();
  signin->finish_attempt(attempt);
  EXPECT_TRUE(signin->is_running());
  signin->finish_attempt(later);
  signin->mark_running(attempt);
  EXPECT_FALSE(signin->is_running());
}

TEST_F(SigninState, a_new_attempt_ends_a_long_wait_without_time_passing) {
  const std::int64_t before = env->now_ms();
  const std::uint64_t attempt = signin->next_attempt();
  auto waited = start(signin->wait_or_superseded(attempt, 600000));
  // Seeing the full delay pending proves that the wait has begun to sleep, so the next attempt
  // interrupts a sleep under way. The case of an attempt arriving before the sleep is tested
  // separately below.
  ASSERT_EQ(clock->pending_sleep(), milliseconds(600000));
  signin->next_attempt();
  EXPECT_EQ(waited.get().error(), (SigninFailure{SigninProblem::Unavailable, true, false}));
  // The ended wait must leave no sleeper behind on the clock, and the unchanged time shows that
  // the new attempt ended it, not the delay.
  EXPECT_TRUE(clock->idle());
  EXPECT_EQ(env->now_ms(), before);

  // A new attempt between the ticket and the sleep's start ends it too.
  const std::uint64_t next = signin->next_attempt();
  env->on_sleep = [this](std::uint64_t) { signin->next_attempt(); };
  EXPECT_EQ(start(signin->wait_or_superseded(next, 600000)).get().error(),
            (SigninFailure{SigninProblem::Unavailable, true, false}));
  EXPECT_EQ(env->now_ms(), before);
}

TEST_F(SigninState, a_wait_of_the_current_attempt_lasts_its_delay) {
  const std::uint64_t attempt = signin->next_attempt();
  auto waited = start(signin->wait_or_superseded(attempt, 2000));
  ASSERT_EQ(clock->pending_sleep(), milliseconds(2000));
  // One millisecond short of the 2000: the wait must still be pending. The 50 ms below are real
  // time, giving a wait that ended too early the chance to show itself.
  clock->advance(milliseconds(1999));
  EXPECT_EQ(waited.wait_for(milliseconds(50)), std::future_status::timeout);
  clock->advance(milliseconds(1));
  EXPECT_TRUE(waited.get().has_value());
}

TEST_F(SigninState, cancel_reports_the_idle_status_with_every_value_null) {
  const std::uint64_t attempt = signin->begin_attempt();
  signin->set_status(attempt, awaiting());
  // Cancelling also moves the counter on, so the cancelled attempt is no longer current and its
  // late stores are dropped. Unlike a plain store, it emits one event, with the same idle status
  // as the reply.
  const SigninStatus reply = signin->cancel(app);
  EXPECT_EQ(serialize_signin_status(reply), kIdleJson);
  EXPECT_THAT(emitted(), ElementsAre(kIdleJson));
  EXPECT_EQ(signin->status(), SigninStatus{});
  EXPECT_FALSE(signin->is_running());
  EXPECT_FALSE(signin->ensure_current(attempt));
}

// Only a broken set-up registers no session manager.
using SigninWithoutManager = test::SigninFixture;
TEST_F(SigninWithoutManager, a_cancel_ends_the_program) {
  // The fixture's runtime has threads, and a plain fork copies only the calling one. The
  // threadsafe style runs the test binary anew for the child instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)signin->cancel(app), "internal error: no session manager");
}

#ifndef NDEBUG
// "sign-in state" is held alone: never with the session manager's lock.
TEST_F(SigninState, its_lock_is_never_taken_under_session_state) {
  // The session lock is taken inside the death statement, so only the child process holds it when
  // the order check ends the program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto held = manager->lock_state();
        (void)signin->status();
      },
      "lock order inverted: \"sign-in state\" taken while \"session state\" is held");
}
#endif

TEST_F(SigninState, reset_after_sign_out_drops_only_a_finished_signed_in_status_without_a_session) {
  struct Row {
    std::string name;
    bool session;
    bool running;
    SigninStatusKind kind;
    bool reset;
  };
  // Each of the first three rows breaks one condition for the reset: a session exists, the attempt
  // still runs, or the kind is not signed in. Only the last row meets all three.
  const std::vector<Row> rows = {
      {"session held", true, false, SigninStatusKind::SignedIn, false},
      {"running", false, true, SigninStatusKind::SignedIn, false},
      {"failed", false, false, SigninStatusKind::Failed, false},
      {"signed in, finished, no session", false, false, SigninStatusKind::SignedIn, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sign_pub = device::base64_padded(std::vector<unsigned char>(32, 7));
    if (row.session) {
      // The lock lives in a temporary that ends with this statement. It must be gone before the
      // sign-in state is used below, since that state's lock may not be taken under it.
      manager->lock_state()->session = desktop::test::native_session({"ABCDEFGHIJKLMNOPQRSTUVWXYZ", sign_pub});
    } else {
      manager->lock_state()->session.reset();
    }
    const std::uint64_t attempt = signin->begin_attempt();
    signin->set_status(attempt, of_kind(row.kind));
    // Beginning the attempt has already marked it as running, so a running row simply skips the
    // finish.
    if (!row.running) signin->finish_attempt(attempt);
    const SigninStatus before = signin->status();
    const std::size_t events = emitted().size();

    // As the session status publisher asks it: through the session module's interface.
    app.state<session::SigninStatusReset>()->reset_after_sign_out(app);
    EXPECT_TRUE(signin->ensure_current(attempt)) << "the counter is unchanged";
    if (row.reset) {
      EXPECT_EQ(signin->status(), SigninStatus{});
      // The recorded events are not cleared between rows, so a single element also proves that the
      // earlier rows emitted nothing. A second resetting row would need another expectation.
      EXPECT_THAT(emitted(), ElementsAre(kIdleJson));
    } else {
      EXPECT_EQ(signin->status(), before);
      EXPECT_EQ(emitted().size(), events);
    }
  }
}

TEST_F(SigninState, reset_if_current_clears_the_state_quietly_and_wipes_the_attempt_id) {
  const vorn::test::ReleasedTexts released;
  const std::uint64_t attempt = signin->begin_attempt();
  // A copy of the id is kept, because the reset clears the stored one and the wipe is looked up by
  // its text.
  const std::string id = *signin->status().attempt_id;
  SigninStatus shown = awaiting();
  // With a problem set as well, every field holds a value before the reset, so the idle text
  // afterwards shows that each was cleared.
  shown.problem = SigninProblem::Offline;
  signin->set_status(attempt, shown);
  // Beginning and storing may already have told the listener, so the count is compared before and
  // after the reset instead of being expected empty.
  const std::size_t heard_before = heard().size();

  // Another attempt's reset changes nothing.
  signin->reset_if_current(attempt - 1);
  EXPECT_EQ(signin->status().user_code, "ABCDE-FGHJK");

  signin->reset_if_current(attempt);
  EXPECT_EQ(serialize_signin_status(signin->status()), kIdleJson);
  EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(id));
  EXPECT_EQ(heard().size(), heard_before);
  EXPECT_THAT(emitted(), IsEmpty());
  EXPECT_TRUE(signin->ensure_current(attempt));

  // After a new attempt a reset for the old one changes nothing.
  const std::uint64_t next = signin->next_attempt();
  // The new attempt stores the same status, so a reset that ignored the attempt number would show
  // as a missing code.
  signin->set_status(next, shown);
  signin->reset_if_current(attempt);
  EXPECT_EQ(signin->status().user_code, "ABCDE-FGHJK");
}

TEST_F(SigninState, the_identity_summary_is_the_loaded_id_and_its_signing_key) {
  const std::string device_id = load_fixture_identity();
  const auto summary = device_identity_summary(*manager);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->first, device_id);
  // The reference outlives the temporary result because the result only refers to the loaded
  // identity, which is held elsewhere.
  const auto& keys = device::ensure_device_identity(*manager)->get().keys;
  EXPECT_EQ(summary->second, device::base64_padded(keys.sign_public()));
  // Padded base64 writes four characters per three bytes begun: a 32-byte key gives eleven groups,
  // 44 characters.
  EXPECT_EQ(summary->second.size(), 44u);

  // The identity is still loaded, but once its keys are marked as not written the summary must be
  // withheld.
  manager->device_keys_write_failed() = true;
  EXPECT_FALSE(device_identity_summary(*manager).has_value());
}

TEST_F(SigninState, the_logout_baseline_is_the_daemons_sequence_when_it_can_be_read) {
  struct Row {
    std::string name;
    bool child;
    std::optional<native_transport::DaemonSessionMarkers> markers;
    std::optional<std::uint64_t> baseline;
  };
  const native_transport::DaemonSessionMarkers seven{7, std::nullopt, false};
  const native_transport::DaemonSessionMarkers none{std::nullopt, std::nullopt, true};
  const std::vector<Row> rows = {
      {"readable", true, seven, 7},
      {"no child", false, seven, std::nullopt},
      {"unreadable", true, std::nullopt, std::nullopt},
      {"no sequence", true, none, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier baseline of 9 is stored for each row, so an empty result proves that an
    // unreadable sequence removes the old value instead of leaving it. For the readable row, 7
    // replaces 9.
    session::write_daemon_logout_baseline(store(), 9);
    ASSERT_EQ(session::read_daemon_logout_baseline(folder), 9u);
    env->child_available = row.child;
    env->markers = row.markers;
    // Waiting for the task here ensures that the baseline is read from the folder only after the
    // recording has ended.
    start(record_daemon_logout_baseline(*env, store())).get();
    EXPECT_EQ(session::read_daemon_logout_baseline(folder), row.baseline);
  }
}

}  // namespace
}  // namespace vorn::desktop::signin
