// The child monitor over real children: the daemon test program in plain mode,
// its standard error and exit scripted, recorded as the tracked child.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "capture_log.hpp"
#include "daemon/monitor.hpp"
#include "scripted_child.hpp"
#include "supervision_fixture.hpp"

namespace {

using namespace vorn::desktop::daemon;

// Its class is one that the exit classification turns into a code of its own, so the diagnosis can
// be told apart from the plain exit status.
const std::string kElsewhere =
    "Verified native runtime is unavailable. [op=runtimePrepare check=admit.binding "
    "class=runtime.home_registered_elsewhere kind=PermissionDenied]";
// Kept serialized because the recorded events are compared as text. It is the status first
// published for a failed exit, before the standard error has been examined.
const std::string kExited =
    failed_status("daemon.exited", "The background service stopped unexpectedly.").serialize();

class ChildMonitor : public ::testing::Test, public SupervisionFixture {
 protected:
  // Monitors the child from its recording on; ready when the monitor ended.
  std::future<void> monitor(ScriptedChild& child) {
    EXPECT_TRUE(child.spawned());
    // Recording comes before the monitor starts and yields the generation it is given; a monitor
    // whose generation is no longer current ends without a status.
    const std::uint64_t generation = child.record_in(*supervisor);
    return spawn(Supervisor::monitor_child(app(), child.pid(), generation, child.capture(), child.completion()));
  }
  bool tracked() { return supervisor->lock_state()->child.has_value(); }
  static bool has_line(const CapturedLog& log, const std::string& text) {
    // Only the end of a line is compared, so whatever the log puts in front of the message does
    // not matter.
    for (const auto& line : log.lines()) {
      if (line.ends_with(text)) return true;
    }
    return false;
  }
};

TEST_F(ChildMonitor, a_refusal_line_and_exit_1_publish_the_exit_then_the_diagnosis_and_one_report) {
  // The line is spliced into JSON as it stands, which works because it holds no quote or
  // backslash.
  ScriptedChild child(R"("stderr":["vornd: starting",")" + kElsewhere + R"("],"exit":{"code":1,"after_ms":50})");
  monitor(child).wait();

  const auto events = this->events();
  // The exit is published at once as daemon.exited; the more exact status follows when the
  // captured standard error has been classified, and is the one that remains.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], kExited);
  EXPECT_EQ(events[1], failed_status("runtime.home_registered_elsewhere", "The background service could not start.")
                           .serialize());
  EXPECT_EQ(supervisor->status().code, "runtime.home_registered_elsewhere");
  EXPECT_FALSE(tracked());

  const auto sent = reports->reports();
  ASSERT_EQ(sent.size(), 1U);
  // The line has no reason, so there is no reason tag, and its kind is not passed on as one.
  EXPECT_EQ(sent[0].tags, (std::vector<std::pair<std::string, std::string>>{
                              {"component", "vornd"},
                              {"exit_code", "1"},
                              {"op", "runtimePrepare"},
                              {"check", "admit.binding"},
                              {"class", "runtime.home_registered_elsewhere"}}));
  // Groups reports by operation and check; exit code and class do not take part.
  EXPECT_EQ(sent[0].fingerprint, (std::vector<std::string>{"native-refusal", "runtimePrepare", "admit.binding"}));
  // Only the refusal line is quoted; the earlier line about starting is left out.
  EXPECT_EQ(sent[0].message, "vornd exited with code 1: " + kElsewhere);
}

TEST_F(ChildMonitor, a_reader_that_never_finishes_delays_the_diagnosis_only_briefly) {
  ScriptedChild child(R"("exit":{"code":1,"after_ms":0})");
  ASSERT_TRUE(child.spawned());
  const std::uint64_t generation = child.record_in(*supervisor);
  // This capture is filled by hand, and the completion passed with it is never signalled. The
  // monitor has to stop waiting for the reader and classify what is already there.
  auto capture = std::make_shared<StderrCapture>();
  ASSERT_TRUE(capture->replace(kElsewhere));
  spawn(Supervisor::monitor_child(app(), child.pid(), generation, capture, std::make_shared<ReaderCompletion>()))
      .wait();
  EXPECT_EQ(events(), (std::vector<std::string>{kExited, failed_status("runtime.home_registered_elsewhere",
                                                                       "The background service could not start.")
                                                              .serialize()}));
}

TEST_F(ChildMonitor, a_child_ended_by_sigterm_is_a_requested_termination_and_is_not_reported) {
  const CapturedLog log;
  ScriptedChild child(R"("sigterm_kills":true)");
  auto ended = monitor(child);
  // A real signal to a real child, so the monitor sees a signal status and turns it into code -15.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGTERM), 0);
  ended.wait();

  EXPECT_TRUE(has_line(log, "vornd exited: (signal: 15 (SIGTERM)); collecting final diagnostics"));
  EXPECT_TRUE(has_line(log, "vornd (pid " + std::to_string(child.pid()) +
                                ") ended with code -15 (0xfffffff1) by an external or requested termination; not "
                                "reported as a crash"));
  EXPECT_TRUE(has_line(log, "vornd exited: (signal: 15 (SIGTERM))"));
  // The status is still a failure, published at the exit and again after the diagnostics, which
  // found no refusal line to improve it. Being requested only suppresses the report.
  EXPECT_EQ(events(), (std::vector<std::string>{kExited, kExited}));
  EXPECT_TRUE(reports->reports().empty());
}

TEST_F(ChildMonitor, a_non_zero_exit_while_stopped_is_expected_and_is_not_reported) {
  const CapturedLog log;
  // The stopped status, set before the child exits, is what makes code 3 expected; the same kind
  // of exit is reported when the daemon was meant to run.
  store(status_of(DaemonState::stopped));
  ScriptedChild child(R"("exit":{"code":3,"after_ms":0})");
  monitor(child).wait();
  EXPECT_TRUE(has_line(log, "vornd (pid " + std::to_string(child.pid()) +
                                ") ended with code 3 (0x00000003) by an external or requested termination; not "
                                "reported as a crash"));
  EXPECT_TRUE(reports->reports().empty());
  EXPECT_FALSE(tracked());
}

TEST_F(ChildMonitor, a_clean_exit_publishes_stopped_twice) {
  ScriptedChild child(R"("exit":{"code":0,"after_ms":0})");
  monitor(child).wait();
  const std::string stopped = status_of(DaemonState::stopped).serialize();
  // Both publications, at the exit and after the diagnostics, take place for exit code 0 too, but
  // as stopped instead of failed.
  EXPECT_EQ(events(), (std::vector<std::string>{stopped, stopped}));
  EXPECT_TRUE(reports->reports().empty());
  EXPECT_FALSE(tracked());
}

TEST_F(ChildMonitor, a_status_with_another_code_is_left_as_it_is) {
  // This status already carries a more exact code, so neither publication may replace it; the
  // child is released all the same.
  const DaemonStatus start_failed = failed_status("daemon.start_failed", "The background service could not start.");
  store(start_failed);
  ScriptedChild child(R"("exit":{"code":1,"after_ms":0})");
  monitor(child).wait();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(supervisor->status(), start_failed);
  EXPECT_FALSE(tracked());
}

TEST_F(ChildMonitor, a_failing_exit_query_publishes_unavailable_and_ends_the_monitor) {
  const CapturedLog log;
  // No exit is scripted, so the child is still alive when its state is queried.
  ScriptedChild child("\"routes\":[]");
  set_child_exit_query_fault_for_tests(EIO);
  monitor(child).wait();
  // The fault is set outside this fixture and would reach later tests if it were left in place.
  set_child_exit_query_fault_for_tests(std::nullopt);
  EXPECT_TRUE(has_line(log, "cannot check the vornd child: " + vorn::platform::OsError{EIO}.message()));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          failed_status("daemon.unavailable", "The background service could not be checked.")
                              .serialize()}));
  // The monitor gave up without ending the child, so the test has to.
  ScriptedChild::end_tracked(*supervisor);
}

TEST_F(ChildMonitor, a_child_released_or_replaced_ends_the_monitor_without_a_status) {
  // The first change kills and reaps the child before forgetting it; the second leaves it running
  // and tracked but makes the monitor's generation out of date.
  const std::function<void(SupervisorState&)> changes[] = {
      [](SupervisorState& state) {
        (void)state.child->process.kill();
        (void)state.child->process.wait();
        state.child.reset();
      },
      [](SupervisorState& state) { ++state.spawn_generation; },
  };
  for (const auto& change : changes) {
    ScriptedChild child("\"routes\":[]");
    ASSERT_TRUE(child.spawned());
    const std::uint64_t generation = child.record_in(*supervisor);
    // The state stays locked until this statement ends, so the change is complete before the
    // monitor starts.
    change(*supervisor->lock_state());
    spawn(Supervisor::monitor_child(app(), child.pid(), generation, child.capture(), child.completion())).wait();
    // After the second change the child is still running and must not outlive the round.
    ScriptedChild::end_tracked(*supervisor);
  }
  EXPECT_TRUE(events().empty());
}

}  // namespace
