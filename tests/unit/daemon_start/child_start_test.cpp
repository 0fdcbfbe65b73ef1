// The spawn step and the health wait over real children of the daemon test program:
// a daemon whose health check answers once the test creates a file, waited for in
// test time; the slow start; a child that ends before it answers.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "capture_log.hpp"
#include "daemon/spawner.hpp"
#include "loopback_http.hpp"
#include "manual_clock.hpp"
#include "native_peer_support.hpp"
#include "supervision_fixture.hpp"

namespace {

using namespace vorn::desktop::daemon;
using std::chrono::milliseconds;

// Takes its arguments by value, so they live in the coroutine frame while finish_start is
// suspended, and drops the result so the tests can spawn it as a plain task.
boost::asio::awaitable<void> finish(SupervisionApp app, std::string base_url, DaemonStatus status) {
  (void)co_await Supervisor::finish_start(std::move(app), std::move(base_url), std::move(status));
}

// Puts supervision on a manual clock while the daemon is a real child. Sleeps of the code under
// test end when a test advances the clock; process starts and HTTP answers still take real time.
class ChildStart : public ::testing::Test, public SupervisionFixture {
 protected:
  ChildStart() { set_supervision_clock_for_tests(clock); }
  // Takes the manual clock out of the process-wide seam, then kills and reaps a child that is
  // still tracked, so neither reaches the next test.
  ~ChildStart() override {
    set_supervision_clock_for_tests(nullptr);
    auto state = supervisor->lock_state();
    if (state->child) {
      (void)state->child->process.kill();
      (void)state->child->process.wait();
    }
  }

  // The daemon command of a plain scenario with these members.
  DaemonCommand command(const std::string& members = "") {
    // The further members are pasted in as raw JSON text after health_after, so a non-empty string
    // has to begin with a comma, as in ,"exit":{"code":3,"after_ms":0}.
    write_text(folder.path() / "scenario.json",
               R"({"plain":true,"health_after":")" + ready_file().string() + "\"" + members + "}");
    auto built = daemon_command(VORN_DAEMON_TEST_PROGRAM, folder.path() / "home", port, "0.3.21", {});
    // Added after daemon_command has built its own list, so these two test variables come on top
    // of what the desktop passes.
    built->environment.emplace_back("VORND_TEST_SCENARIO", (folder.path() / "scenario.json").string());
    built->environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    return *built;
  }
  [[nodiscard]] std::filesystem::path ready_file() const { return folder.path() / "ready"; }
  // The scenario waits for the file to exist; its content plays no part, so an empty one will do.
  void make_ready() const { write_text(ready_file(), ""); }

  // Spawns the daemon and tracks it as the spawn would, without a monitor, so that
  // only the task under test sleeps on the clock.
  std::uint32_t track(const std::string& members = "", bool listens = true) {
    auto spawned = spawn_daemon(command(members));
    EXPECT_TRUE(spawned);
    // Read before the process object is moved into the supervisor's state below.
    const auto pid = static_cast<std::uint32_t>(spawned->process.pid());
    // A child scripted to end at once may never listen, so its test passes false and skips this
    // wait.
    if (listens) {
      EXPECT_TRUE(wait_for_answer(port));  // listening, its health check not answered yet
    }
    auto state = supervisor->lock_state();
    state->child = TrackedChild{std::move(spawned->process), base_url};
    // Counts as a new spawn: the slow-start task ends when the generation has changed since it
    // began.
    ++state->spawn_generation;
    return pid;
  }

  // Runs the wait; moves test time a sleep at a time until it ends, calling `at`
  // with the time passed before each step.
  DaemonStatus wait(const std::function<void(milliseconds)>& at = {}) {
    auto result = std::make_shared<DaemonStatus>();
    // The lambda captures nothing and gets what it needs as parameters. Captures would live in the
    // temporary closure object, which is gone while the coroutine still runs; parameters are kept
    // in its frame.
    auto ended = spawn([](std::shared_ptr<Supervisor> s, SupervisionApp a, std::string url,
                          std::shared_ptr<DaemonStatus> out) -> boost::asio::awaitable<void> {
      *out = co_await s->wait_healthy(a, url);
    }(supervisor, app(), base_url, result));
    const auto start = clock->now();
    // A zero wait just polls the future. If no sleep is pending, the wait is busy with a real
    // probe or has ended, so the loop looks again and leaves test time where it is.
    while (ended.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (!clock->pending_sleep(std::chrono::seconds(1))) continue;
      // Called before the clock moves, so a file made here is in place when the sleeping wait
      // wakes for its next probe.
      if (at) at(std::chrono::duration_cast<milliseconds>(clock->now() - start));
      clock->advance_to_next();
    }
    return *result;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempFolder folder;
  // Declared before base_url, which is built from it.
  std::uint16_t port = free_loopback_port();
  std::string base_url = "http://127.0.0.1:" + std::to_string(port);
};

TEST_F(ChildStart, an_answer_after_three_seconds_is_the_running_status) {
  const std::uint32_t pid = track();
  bool made = false;
  const DaemonStatus status = wait([&](milliseconds passed) {
    // The callback runs before every step, so the flag keeps the file from being written again
    // after the first step at or past three seconds.
    if (passed >= std::chrono::seconds(3) && !made) {
      make_ready();
      made = true;
    }
  });
  EXPECT_EQ(status.serialize(), R"({"state":"running","version":"0.3.21","base_url":")" + base_url +
                                    R"(","pid":)" + std::to_string(pid) + R"(,"managed":true})");
  // The file appears at about three seconds of test time, so ending below five shows that the next
  // probes pick it up soon.
  EXPECT_LT(clock->now() - SupervisionTime{}, std::chrono::seconds(5));
}

TEST_F(ChildStart, no_answer_in_twenty_seconds_is_a_slow_start_then_running_once_it_answers) {
  const std::uint32_t pid = track();
  // Opened after the child is tracked, so the single warning compared below comes from the wait.
  CapturedLog log;
  const DaemonStatus status = wait();
  EXPECT_EQ(status.serialize(), R"({"state":"starting","base_url":")" + base_url + R"(","managed":false,"slow":true})");
  EXPECT_GE(clock->now() - SupervisionTime{}, std::chrono::seconds(20));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN  vorn_desktop_lib::daemon: vornd did not answer " + base_url +
                                                  "/v1/health within 20s; still starting"});

  spawn(finish(app(), base_url, status));
  // The first event is the slow starting status, published before the daemon has answered.
  ASSERT_EQ(events(1).size(), 1U);
  // Five slow-start steps without an answer, then the daemon answers.
  for (int step = 0; step < 5; ++step) {
    ASSERT_EQ(clock->pending_sleep(), milliseconds(1000));
    clock->advance_to_next();
  }
  // The sixth sleep has to be pending before the file is made; then it is the probe after this
  // sleep that gets the answer, not an earlier one.
  ASSERT_EQ(clock->pending_sleep(), milliseconds(1000));
  make_ready();
  clock->advance_to_next();
  const auto published = events(2);
  // Two events in total: the five steps without an answer published nothing.
  ASSERT_EQ(published.size(), 2U);
  const std::string running = R"({"state":"running","version":"0.3.21","base_url":")" + base_url + R"(","pid":)" +
                              std::to_string(pid) + R"(,"managed":true})";
  EXPECT_EQ(published[1], running);
  EXPECT_EQ(supervisor->status().serialize(), running);
  // With no sleep left on the clock, the slow-start task has ended and doesn't go on polling.
  EXPECT_TRUE(clock->idle());
  EXPECT_EQ(log.lines().back(),
            "INFO  vorn_desktop_lib::daemon: daemon status after a slow start: DaemonStatus { state: Running, version: "
            "Some(\"0.3.21\"), base_url: Some(\"" + base_url + "\"), pid: Some(" + std::to_string(pid) +
                "), managed: true, message: None, code: None, detail: None, slow: false }");
}

TEST_F(ChildStart, a_new_generation_during_a_slow_start_ends_the_old_task_silently) {
  track();
  const DaemonStatus status = wait();
  ASSERT_TRUE(status.slow);
  spawn(finish(app(), base_url, status));
  ASSERT_EQ(events(1).size(), 1U);
  ASSERT_EQ(clock->pending_sleep(), milliseconds(1000));
  make_ready();
  // The daemon could answer by now, so the changed generation is what keeps the task from
  // publishing a running status.
  ++supervisor->lock_state()->spawn_generation;
  clock->advance_to_next();
  EXPECT_TRUE(clock->idle());
  EXPECT_EQ(events().size(), 1U);
}

TEST_F(ChildStart, a_child_that_ends_before_answering_is_exited_or_the_monitors_failure) {
  track(R"(,"exit":{"code":3,"after_ms":0})", false);
  // Uses the steady clock, because the child ends in real time while test time stands still. The
  // minute bounds the loop if the child never ends.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (supervisor->child_alive() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CapturedLog log;
  const DaemonStatus status = wait();
  EXPECT_EQ(status, failed_status("daemon.exited", "The background service stopped unexpectedly."));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARN  vorn_desktop_lib::daemon: vornd exited: before answering its health check"});

  // The monitor was first: its failure is the wait's answer.
  const DaemonStatus monitors = failed_status("runtime.home_registered_elsewhere", "The background service could not start.");
  // The child is still the same dead one, but with a failure already stored the second wait gives
  // that one instead of daemon.exited.
  store(monitors);
  EXPECT_EQ(wait(), monitors);
}

TEST_F(ChildStart, the_spawn_tracks_one_child_its_readers_and_its_monitor) {
  // This test runs the real monitor, whose sleeps would never end on a manual clock that nothing
  // here advances.
  set_supervision_clock_for_tests(nullptr);
  CapturedLog log;
  // Makes the step that ties the child to the app fail with EPERM. The spawn still succeeds and
  // logs a warning.
  set_job_fault_for_tests(EPERM);
  const auto generation = supervisor->spawn_child(app(), command(), base_url);
  set_job_fault_for_tests(std::nullopt);
  const std::string job_line = log.lines().empty() ? std::string() : log.lines().front();
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 1U);
  make_ready();
  ASSERT_TRUE(wait_for_answer(port));
  // One child at a time: while the first is tracked, a second spawn is refused and the first stays
  // as it is.
  const auto second = supervisor->spawn_child(app(), command(), base_url);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), StartError::other("a supervised daemon still exists; restart it first"));

  std::uint32_t pid = 0;
  {
    // The lock is held for this block only; the monitor and the check below need the same state,
    // so keeping it longer would block them.
    auto state = supervisor->lock_state();
    ASSERT_TRUE(state->child);
    pid = static_cast<std::uint32_t>(state->child->process.pid());
    (void)state->child->process.kill();
  }
  // The monitor sees the end, publishes it, and releases the child after its
  // diagnosis.
  const auto published = events(1);
  ASSERT_FALSE(published.empty());
  ASSERT_TRUE(eventually([&] { return !supervisor->lock_state()->child; }));
  // Logged before the spawn returns; the readers may still be writing after it.
  EXPECT_EQ(job_line, "WARN  vorn_desktop_lib::daemon: could not tie vornd " + std::to_string(pid) +
                          " to the app's job object: Operation not permitted (os error 1)");

  set_spawn_fault_for_tests(EAGAIN);
  const auto refused = supervisor->spawn_child(app(), command(), base_url);
  set_spawn_fault_for_tests(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StartError::other("spawn vornd: Resource temporarily unavailable (os error 11)"));
  // Still 1: neither the refused second spawn nor the failed one raised the generation, so tasks
  // of the last real spawn aren't made stale.
  EXPECT_EQ(supervisor->lock_state()->spawn_generation, 1U);
}

}  // namespace
