// The framework in a real window under the X server of the test run: the probe
// program serves a test page from the program's scheme; the page invokes commands
// and listens to host events and reports back; the tests then end the program by
// signal, by closing the window, and through a restart.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

using namespace std::chrono_literals;

// The probe program; its standard error accumulates over the test run.
class Probe : public ChildProcess {
 public:
  explicit Probe(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {})
      : ChildProcess(VORN_PROBE_PATH, args, extra_env, VORN_ARTIFACT_DIR "/framework-probe.stderr.txt",
                     VORN_LSAN_SUPPRESSIONS, StderrMode::append) {}
};

class FrameworkWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so without a display the tests count
    // as skipped, not as failed.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  }
};

// Follows one shutdown through to its end: run_events prints the request and then the exit, main
// prints the code that run() gave, and the process ends with that same code. The order of the
// waits matters, since "RUN exit" is also how "RUN exit-requested" begins, so the longer line has
// to be taken first.
void expect_clean_exit(Probe& probe, std::string_view requested_line) {
  EXPECT_EQ(probe.wait_for("RUN exit-requested"), std::optional<std::string>(std::string(requested_line)));
  EXPECT_EQ(probe.wait_for("RUN exit"), std::optional<std::string>("RUN exit"));
  EXPECT_EQ(probe.wait_for("EXIT"), std::optional<std::string>("EXIT 0"));
  const auto status = probe.wait_exit();
  // ASSERT leaves this helper, not the calling test; it stands here so that an empty status is not
  // dereferenced below.
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(FrameworkWindow, page_invokes_commands_listens_to_events_and_sigterm_exits) {
  const std::string shot = VORN_ARTIFACT_DIR "/framework-window.png";
  // A picture left by an earlier run would satisfy the PNG check below even if this run saved
  // none.
  std::filesystem::remove(shot);
  Probe probe({"--screenshot", shot});
  ASSERT_TRUE(probe.started());
  const auto report = probe.wait_for("REPORT ");
  ASSERT_TRUE(report.has_value()) << "the page never reported";

  // Fragments of the JSON that the page sends with "report". Raw literals take no escapes, so the
  // entries with special bytes are ordinary ones: E2 80 A8 is U+2028, and EF BF BD is U+FFFD,
  // which stands in for the stray 0xff byte of "bad_utf8". That literal is split before the b
  // because a hex escape would swallow it as another digit. "bytes" is h, a zero byte and the two
  // UTF-8 bytes of an accented e. "after_stop" is still 5 because the second round of ticks
  // reaches no handler.
  const std::string_view expected[] = {
      R"("secure":true)",
      "\"echo\":{\"ok\":true,\"value\":{\"text\":\"hello \xE2\x80\xA8 </script>\",\"n\":3}}",
      R"("echo_task":{"ok":true,"value":{"k":[1,2]}})",
      R"("unknown":{"ok":false,"value":"Command no_such_command not found"})",
      R"("dropped":{"ok":false,"value":"the command ended without an answer"})",
      R"("refused":{"ok":false,"value":"plugin:shell|open not allowed"})",
      R"("version":{"ok":true,"value":"0.3.21"})",
      R"("raw":{"ok":true,"value":{"length":4,"path":"%2Ftmp%2Fx","last":255}})",
      "\"bad_utf8\":{\"ok\":true,\"value\":\"a\xEF\xBF\xBD" "b\"}",
      R"("log":{"ok":true,"value":null})",
      R"("bytes":[104,0,195,169])",
      R"("listen":{"ok":true,"value":1})",
      R"("emit":{"ok":true,"value":null})",
      R"("events":[1,2,3,4,5])",
      "\"tick_text\":\"</script>\xE2\x80\xA8\\\"'\"",
      R"("unlisten":{"ok":true,"value":null})",
      R"("after_stop":5)",
      R"("order":["probe:outer","probe:inner"])",
      R"("theme":{"ok":true,"value":null})",
  };
  for (auto part : expected) EXPECT_NE(report->find(part), std::string::npos) << part << "\nin " << *report;

  // The desktop may prefer either scheme, so the test asks for no change instead of a fixed value:
  // true before needs true after, false before needs false after.
  const bool dark_before = report->find(R"("scheme_before":true)") != std::string::npos;
  EXPECT_NE(report->find(dark_before ? R"("scheme_after":true)" : R"("scheme_after":false)"), std::string::npos)
      << "the window theme changed the page's colour scheme";

  EXPECT_EQ(probe.wait_for("READY"), std::optional<std::string>("READY"));
  // The whole screen as well, for a person to look at.
  const std::string screen = VORN_ARTIFACT_DIR "/framework-screen.png";
  // system() gives 0 only when the command ran and succeeded, so a missing import tool fails this
  // line too.
  EXPECT_EQ(std::system(("import -window root " + screen + " 2>/dev/null").c_str()), 0);
  bool logged = false, checked_own = false;
  for (const auto& line : probe.lines()) {
    logged = logged || line == "LOG webview WARN main@app.js:1:1: page warning";
    // A checked command without the "plugin:" prefix is one of the probe's own, such as "CHECK
    // echo".
    checked_own = checked_own || (line.starts_with("CHECK ") && !line.starts_with("CHECK plugin:"));
  }
  EXPECT_TRUE(logged) << "the page's log record did not reach the log sink";
  EXPECT_FALSE(checked_own) << "the program's own commands must not be checked against the capability";
  // This line shows that the refusal of the shell command came from the capability callback and
  // not from a missing command.
  EXPECT_TRUE(std::find(probe.lines().begin(), probe.lines().end(), "CHECK plugin:shell|open") != probe.lines().end());
  EXPECT_TRUE(std::find(probe.lines().begin(), probe.lines().end(), "SCREENSHOT ok") != probe.lines().end());

  std::ifstream png(shot, std::ios::binary);
  // The buffer starts as zeros, so a missing or short file compares unequal instead of leaving
  // stray bytes.
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "no screenshot at " << shot;

  probe.signal(SIGTERM);
  expect_clean_exit(probe, "RUN exit-requested none prevented=0");
}

// With no callback set, plugin commands are refused while the program's own still answer. The
// refused listen also means that the page sees no tick and sits out its 5 s limit before it
// reports, so the wait for the report has to allow for that.
TEST_F(FrameworkWindow, without_a_capability_check_every_plugin_command_is_refused) {
  Probe probe({"--no-capability-check"});
  ASSERT_TRUE(probe.started());
  const auto report = probe.wait_for("REPORT ");
  ASSERT_TRUE(report.has_value());
  const std::string_view expected[] = {
      R"("echo":{"ok":true)",  // the program's own commands are never checked
      R"("version":{"ok":false,"value":"plugin:app|version not allowed: no capability grants it"})",
      R"("log":{"ok":false,"value":"plugin:log|log not allowed: no capability grants it"})",
      R"("listen":{"ok":false,"value":"plugin:event|listen not allowed: no capability grants it"})",
      R"("events":[])",
  };
  for (auto part : expected) EXPECT_NE(report->find(part), std::string::npos) << part << "\nin " << *report;
  for (const auto& line : probe.lines()) EXPECT_NE(line, "LOG webview WARN main@app.js:1:1: page warning");
  probe.signal(SIGTERM);
  expect_clean_exit(probe, "RUN exit-requested none prevented=0");
}

TEST_F(FrameworkWindow, a_signal_held_since_the_start_ends_the_build_before_its_windows_and_set_up) {
  Probe probe({"--signal-before-build"});
  ASSERT_TRUE(probe.started());
  expect_clean_exit(probe, "RUN exit-requested none prevented=0");
  // The process has ended by now, so a late SETUP or SERVE line cannot be missed.
  for (const auto& line : probe.lines()) {
    EXPECT_FALSE(line == "SETUP" || line.starts_with("SERVE ")) << "the build went on: " << line;
  }
}

// Uses a different signal for each of the two requests: SIGINT is prevented and SIGTERM then goes
// through, so both lead to an exit request.
TEST_F(FrameworkWindow, prevented_exit_request_keeps_the_program_running) {
  Probe probe({"--prevent-first-exit"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.wait_for("READY").has_value());
  EXPECT_NE(std::find(probe.lines().begin(), probe.lines().end(), "SETUP"), probe.lines().end());
  probe.signal(SIGINT);
  EXPECT_EQ(probe.wait_for("RUN exit-requested"), std::optional<std::string>("RUN exit-requested none prevented=1"));
  // When the test passes, this wait takes its full 1.5 s, because it looks for a line that must
  // not come.
  EXPECT_FALSE(probe.wait_for("RUN exit", 1500ms).has_value());
  EXPECT_TRUE(probe.running());
  probe.signal(SIGTERM);
  expect_clean_exit(probe, "RUN exit-requested none prevented=0");
}

// No signal is sent here: the probe closes its own window after READY, and the exit request has to
// follow from that.
TEST_F(FrameworkWindow, closing_the_last_window_requests_exit) {
  Probe probe({"--close-after-report"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.wait_for("READY").has_value());
  expect_clean_exit(probe, "RUN exit-requested none prevented=0");
}

TEST_F(FrameworkWindow, restart_starts_the_program_again_with_its_arguments) {
  // The variable starts out empty, which the probe treats as unset, so a value inherited from the
  // test run's environment cannot suppress the restart.
  Probe probe({"--restart-once"}, {"VORN_PROBE_RESTARTED="});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.wait_for("READY").has_value());
  // A restart request carries a code, where the signals and the closed window print "none".
  EXPECT_EQ(probe.wait_for("RUN exit-requested"), std::optional<std::string>("RUN exit-requested 2147483647 prevented=0"));
  EXPECT_EQ(probe.wait_for("RUN exit"), std::optional<std::string>("RUN exit"));
  // The same process, started again: its page reports anew.
  ASSERT_TRUE(probe.wait_for("REPORT ").has_value());
  ASSERT_TRUE(probe.wait_for("READY").has_value());
  EXPECT_TRUE(probe.running());
  probe.signal(SIGTERM);
  expect_clean_exit(probe, "RUN exit-requested none prevented=0");
}

TEST_F(FrameworkWindow, files_dragged_from_another_program_reach_the_page_as_drag_events) {
  // A space and a letter outside ASCII: the file list's URI must carry both.
  const std::string file = VORN_ARTIFACT_DIR "/dropped file \xC3\xA9.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // probe or the helper starts.
  std::ofstream(file) << "dropped";
  Probe probe({});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.wait_for("READY").has_value());
  // The quotes keep the path with its space as one argument. One helper run makes two drags, the
  // first ending in a drop and the second in a leave.
  const std::string drags =
      std::string(VORN_DRAG_HELPER) + " " + std::to_string(probe.pid()) + " '" + file + "' drop leave";
  const std::string paths = "\"paths\":[\"" + file + "\"]";
  // The page stays where it is: the host took the drop, the webview never saw it.
  const std::string address = R"("href":"vorn://localhost/index.html#/settings")";
  struct Seen {
    std::string event;
    bool with_paths;
  };
  // Takes the DRAG lines in order, one for each expected event. The file paths come with enter and
  // drop only, and every event except leave has a position. In each drag the helper sends two
  // positions: the first leads to the enter event, the second to the over event.
  auto expect_events = [&](const std::vector<Seen>& events) {
    for (const auto& seen : events) {
      const auto line = probe.wait_for("DRAG ");
      ASSERT_TRUE(line.has_value()) << "no " << seen.event;
      EXPECT_NE(line->find("\"event\":\"" + seen.event + "\""), std::string::npos) << *line;
      EXPECT_EQ(line->find(paths) != std::string::npos, seen.with_paths) << *line;
      EXPECT_NE(line->find(address), std::string::npos) << *line;
      const bool positioned = line->find(R"("position":{"x":)") != std::string::npos;
      EXPECT_EQ(positioned, seen.event != "vorn://drag-leave") << *line;
    }
  };

  // The helper returns after both drags are done, so the lines of both are read afterwards.
  ASSERT_EQ(std::system(drags.c_str()), 0);
  expect_events({{"vorn://drag-enter", true}, {"vorn://drag-over", false}, {"vorn://drag-drop", true}});
  expect_events({{"vorn://drag-enter", true}, {"vorn://drag-over", false}, {"vorn://drag-leave", false}});

  probe.signal(SIGTERM);
  expect_clean_exit(probe, "RUN exit-requested none prevented=0");
  // Counted after the process has ended, so that a late leave from the dropped drag would show:
  // two drags, but one leave.
  int leaves = 0;
  for (const auto& line : probe.lines()) {
    EXPECT_EQ(line.find("navigation refused"), std::string::npos) << line;
    leaves += line.starts_with("DRAG ") && line.find("vorn://drag-leave") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(leaves, 1) << "a drop ends with the drop event, not with a leave";
}

}  // namespace
