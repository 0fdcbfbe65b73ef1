// The watcher and its re-attach runs, in test time, over adopted daemons and a
// discovery whose answers the test sets.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "capture_log.hpp"
#include "manual_clock.hpp"
#include "session_double.hpp"
#include "supervision_fixture.hpp"

namespace {

using namespace vorn::desktop::daemon;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The vanished and the restarted daemon share this address, so the tests tell them apart by pid
// and generation.
const std::string kUrl = "http://127.0.0.1:27100";

class Watcher : public ::testing::Test, public ManualTime, public SupervisionFixture {
 protected:
  Watcher() { objects.manage<SessionRefreshTask>(session); }

  // An adopted daemon at kUrl, with its running status current.
  std::shared_ptr<FakeAdopted> adopt(std::uint32_t pid, const std::string& generation) {
    auto adopted = std::make_shared<FakeAdopted>(pid, kUrl, generation);
    // The lock is held until the return, so the adopted daemon and its status change together for
    // anyone else who takes it.
    auto state = supervisor->lock_state();
    state->adopted = adopted;
    state->status.state = DaemonState::running;
    state->status.base_url = kUrl;
    state->status.pid = pid;
    state->status.version = "0.3.21";
    return adopted;
  }

  std::shared_ptr<CountingSession> session = std::make_shared<CountingSession>();
};

TEST_F(Watcher, with_no_daemon_anywhere_the_passes_back_off_to_30_seconds_and_publish_nothing) {
  store(status_of(DaemonState::stopped));
  spawn(Supervisor::watch(app()));
  pass_sleep(seconds(2));
  // The first pass comes after the 2 second watch interval, then the waits double from 1 to 16 and
  // stop at 30 instead of 32. One pass after the interval and one after each of these seven waits
  // make the eight discovery calls expected below.
  for (const int wait : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(wait);
    pass_sleep(seconds(wait));
  }
  EXPECT_TRUE(discovery->wait_calls(8));
  EXPECT_EQ(clock->pending_sleep(), seconds(30));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(session->runs(), 0);
}

TEST_F(Watcher, an_adopted_daemon_that_vanishes_turns_starting_then_stopped_once) {
  // Marked gone before the watcher is spawned, so the very first pass finds that it no longer
  // verifies.
  adopt(4242, "g1")->gone = true;
  spawn(Supervisor::watch(app()));
  pass_sleep(seconds(2));
  pass_sleep(seconds(1));
  pass_sleep(seconds(2));
  // Three passes ran, yet there are only two events: starting still carries the old address,
  // stopped has none, and further passes that find nothing publish nothing.
  EXPECT_EQ(events(), (std::vector<std::string>{status_of(DaemonState::starting, kUrl).serialize(),
                                                status_of(DaemonState::stopped).serialize()}));
  EXPECT_FALSE(supervisor->lock_state()->adopted);
}

TEST_F(Watcher, a_daemon_restarted_on_its_home_is_reattached_with_three_epoch_steps_and_the_session_step) {
  const CapturedLog log;
  adopt(4242, "g1")->gone = true;
  const std::uint64_t before = epoch();
  discovery->set_next(std::make_shared<FakeAdopted>(4343, kUrl, "g2"));
  spawn(Supervisor::watch(app()));
  pass_sleep(seconds(2));
  // events() without a count does not wait, so waiting for the session step is what places the
  // checks below after the attachment.
  ASSERT_TRUE(session->wait_runs(1));

  // Events are compared as serialized text, so each field the attachment fills in must be set here
  // too.
  DaemonStatus running = status_of(DaemonState::running, kUrl);
  running.version = "0.3.21";
  running.pid = 4343;
  EXPECT_EQ(events(), (std::vector<std::string>{status_of(DaemonState::starting, kUrl).serialize(),
                                                running.serialize()}));
  // Counted over the whole run, from the loss of the old daemon to the attachment of the new one.
  EXPECT_EQ(epoch(), before + 3);
  EXPECT_EQ(clock->pending_sleep(), seconds(2));  // back to watching
  bool reattached = false;
  for (const auto& line : log.lines()) reattached = reattached || line.ends_with("reattached to the background service");
  EXPECT_TRUE(reattached);
}

TEST_F(Watcher, a_reattached_daemon_the_trust_check_refuses_is_published_once_while_passes_go_on) {
  auto refused = std::make_shared<FakeAdopted>(4343, kUrl, "g2");
  // The discovery hands this daemon out, but its own reverify() fails, so the refusal comes from
  // the check after the adoption.
  refused->gone = true;
  discovery->set_next(refused);
  store(status_of(DaemonState::stopped));
  spawn(Supervisor::watch(app()));
  pass_sleep(seconds(2));
  pass_sleep(seconds(1));
  pass_sleep(seconds(2));
  pass_sleep(seconds(4));
  EXPECT_TRUE(discovery->wait_calls(4));
  // Passes after 2, 1, 2 and 4 seconds asked the discovery four times. A refusal backs off like a
  // missing daemon, so 8 seconds come next, and the repeated refusal is not published again.
  EXPECT_EQ(clock->pending_sleep(), seconds(8));
  EXPECT_EQ(events(), (std::vector<std::string>{trust_refusal(kChangedIdentityMessage).serialize()}));
  EXPECT_EQ(session->runs(), 0);
}

TEST_F(Watcher, a_starting_or_managed_daemon_is_left_alone) {
  store(status_of(DaemonState::starting));
  spawn(Supervisor::watch(app()));
  pass_sleep(seconds(2));
  DaemonStatus managed = status_of(DaemonState::running, kUrl);
  managed.managed = true;
  store(managed);
  // Neither state leads to a discovery call or a back-off: the interval stays at 2 seconds after
  // both passes.
  pass_sleep(seconds(2));
  EXPECT_EQ(clock->pending_sleep(), seconds(2));
  EXPECT_EQ(discovery->calls(), 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(Watcher, an_adopted_daemon_that_still_verifies_is_kept) {
  adopt(4242, "g1");
  const std::uint64_t before = epoch();
  spawn(Supervisor::watch(app()));
  pass_sleep(seconds(2));
  pass_sleep(seconds(2));
  EXPECT_EQ(clock->pending_sleep(), seconds(2));
  EXPECT_EQ(discovery->calls(), 0);
  EXPECT_TRUE(events().empty());
  // An unchanged epoch shows that a successful check leaves the credentials' generation alone.
  EXPECT_EQ(epoch(), before);
}

// Runs what is ready on the runtime, which stopped when it last ran out of work.
void drain(boost::asio::io_context& io) {
  // Without restart() a stopped context would run nothing. poll() runs the ready handlers and
  // returns without waiting for more.
  io.restart();
  io.poll();
}

// A task runtime and a blocking pool that run only when the test runs them.
TEST(WatcherDropped, a_run_dropped_while_it_holds_the_start_gate_releases_the_gate_and_the_flag) {
  ManualClockInUse clock;
  // Only the supervisor and the shared objects are used from the fixture; the tasks run on the
  // contexts below, on the test's own thread, so each step happens exactly when drained.
  SupervisionFixture fixture;
  const auto& discovery = fixture.discovery;
  fixture.store(status_of(DaemonState::stopped));
  boost::asio::io_context tasks;
  // Held by pointer so that the test can destroy it in the middle of a run.
  auto blocking = std::make_unique<boost::asio::io_context>();
  SupervisionApp app;
  app.objects = &fixture.objects;
  app.tasks = tasks.get_executor();
  app.blocking = blocking->get_executor();
  boost::asio::co_spawn(tasks, Supervisor::watch(app), boost::asio::detached);
  drain(tasks);
  ASSERT_EQ(clock->pending_sleep(), seconds(2));
  clock->advance_to_next();
  drain(tasks);

  // The first pass waits for the discovery on the blocking pool, gate held.
  ASSERT_TRUE(fixture.supervisor->watcher_active().load());
  // The pass has handed its discovery call to the blocking context, which nobody runs, so the call
  // is queued but not made.
  EXPECT_EQ(discovery->calls(), 0);

  bool gate_taken = false;
  // A second task asks for the same gate; that it gets no further while the pass is suspended
  // proves the gate is held.
  boost::asio::co_spawn(
      tasks,
      [&]() -> boost::asio::awaitable<void> {
        const auto gate = co_await fixture.supervisor->start_gate().lock();
        gate_taken = true;
      },
      boost::asio::detached);
  drain(tasks);
  ASSERT_FALSE(gate_taken);

  // Destroying the context destroys its queued work without running it, and the suspended run goes
  // with it. Its locals are then released, and the next drain lets the waiting task take the gate.
  blocking.reset();
  drain(tasks);
  EXPECT_FALSE(fixture.supervisor->watcher_active().load());
  EXPECT_TRUE(gate_taken);
}

}  // namespace
