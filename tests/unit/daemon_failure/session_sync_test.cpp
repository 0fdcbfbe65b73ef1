// The session re-sync after an attachment, in test time, with a session step
// that counts its runs.

#include <gtest/gtest.h>

#include "daemon/session_sync.hpp"
#include "manual_clock.hpp"
#include "session_double.hpp"
#include "supervision_fixture.hpp"

namespace {

using namespace vorn::desktop::daemon;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bases are built in the order listed and destroyed in reverse, so ManualTime exists before
// SupervisionFixture starts its task thread and until that thread has been joined.
class SessionSync : public ::testing::Test, public ManualTime, public SupervisionFixture {
 protected:
  // Registered under the interface type, the one the re-sync looks up; under CountingSession it
  // would not be found, as WithoutSessionStep shows. The member's initializer has already run when
  // this body does.
  SessionSync() { objects.manage<SessionRefreshTask>(session); }

  std::shared_ptr<CountingSession> session = std::make_shared<CountingSession>();
};

TEST_F(SessionSync, a_starting_status_runs_the_step_now_and_again_within_one_poll_of_running) {
  store(status_of(DaemonState::starting));
  // The future is ready once the first step ran, while the polling for a running daemon goes on as
  // a task of its own.
  spawn(sync_session_to_daemon(app(), status_of(DaemonState::starting))).wait();
  EXPECT_EQ(session->runs(), 1);
  // Two polls find the daemon still starting. The status then changes while the third sleep is
  // pending, so the next wake is the one that sees it.
  pass_sleep(milliseconds(500));
  pass_sleep(milliseconds(500));
  ASSERT_EQ(clock->pending_sleep(), milliseconds(500));
  store(status_of(DaemonState::running));
  clock->advance_to_next();
  // The second step runs on the task thread, so the test waits for the count instead of reading it
  // at once.
  ASSERT_TRUE(session->wait_runs(2));
  EXPECT_TRUE(clock->idle());
  EXPECT_EQ(session->runs(), 2);
}

TEST_F(SessionSync, a_start_that_fails_ends_the_wait_without_another_step) {
  store(status_of(DaemonState::starting));
  spawn(sync_session_to_daemon(app(), status_of(DaemonState::starting))).wait();
  ASSERT_EQ(clock->pending_sleep(), milliseconds(500));
  store(status_of(DaemonState::failed));
  clock->advance_to_next();
  EXPECT_TRUE(clock->idle());
  // No poll is left to notice this change, so the count stays at the one step run at the start.
  store(status_of(DaemonState::running));
  EXPECT_EQ(session->runs(), 1);
}

TEST_F(SessionSync, the_wait_ends_after_600_seconds_of_starting) {
  store(status_of(DaemonState::starting));
  auto ended = spawn(await_daemon_running(app()));
  // 1200 polls of 500 ms make 600 seconds. The status never leaves starting, so only the limit can
  // end the wait, and await_daemon_running() runs no session step itself.
  for (int polls = 0; polls < 1200; ++polls) pass_sleep(milliseconds(500));
  ended.wait();
  EXPECT_TRUE(clock->idle());
  EXPECT_EQ(session->runs(), 0);
}

TEST_F(SessionSync, a_running_status_runs_the_step_once_and_starts_no_wait) {
  spawn(sync_session_to_daemon(app(), status_of(DaemonState::running))).wait();
  EXPECT_EQ(session->runs(), 1);
  EXPECT_TRUE(clock->idle());
}

// The step is found only as the registered session step: a counting step kept
// among the shared objects under its own type must never run, for either status.
class WithoutSessionStep : public ::testing::Test, public ManualTime, public SupervisionFixture {
 protected:
  WithoutSessionStep() { objects.manage<CountingSession>(unregistered); }

  std::shared_ptr<CountingSession> unregistered = std::make_shared<CountingSession>();
};

TEST_F(WithoutSessionStep, without_a_registered_session_step_the_re_sync_does_nothing) {
  spawn(sync_session_to_daemon(app(), status_of(DaemonState::running))).wait();
  EXPECT_TRUE(clock->idle()) << "no wait for a running daemon";
  store(status_of(DaemonState::starting));
  spawn(sync_session_to_daemon(app(), status_of(DaemonState::starting))).wait();
  // The wait for a running daemon is started even with no step registered; its end then finds
  // nothing to run.
  ASSERT_EQ(clock->pending_sleep(), milliseconds(500));
  store(status_of(DaemonState::running));
  clock->advance_to_next();
  EXPECT_TRUE(clock->idle());
  EXPECT_EQ(unregistered->runs(), 0);
}

}  // namespace
