// The desktop program as started: its set-up step starts the daemon of the signed
// payload in its resource folder, publishes "starting" and then "running" with the
// child's pid, and the child dies with the program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "daemon_homes.hpp"
#include "json/reader.hpp"
#include "loopback_http.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives no lines, so the test can poll for the events before the
// program has created their file.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The parent pid of a process, from /proc.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so the last ')' marks its end. For "12 (a) b) S 7 1" the rest, two characters
  // further on, is "S 7 1": state S, parent 7.
  const auto close = stat.rfind(')');
  // A process that is already gone leaves the text empty, and the 0 returned then cannot equal the
  // program's pid.
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

TEST(ProgramStart, the_program_starts_its_daemon_reports_it_running_and_takes_it_along_when_killed) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  TempFolder temp;
  const fs::path resources = temp.path() / "apps" / "vorn";
  // The key that signs this payload is the one whose public half goes to the program below, and
  // the version given here is the one the "running" event has to report.
  const PayloadFixture payload(daemon_release_key(), VORN_DAEMON_TEST_PROGRAM, "0.3.21", resources);
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  const fs::path data_home = temp.path() / "data" / "Vorn";
  const fs::path events_file = temp.path() / "events.jsonl";
  const fs::path record_file = temp.path() / "record.jsonl";
  // The scenario has no "setup" member; it names the record file, which the checks on the command
  // lines read at the end.
  write_text(temp.path() / "scenario.json", R"({"plain":true,"record":")" + record_file.string() + "\"}");
  // The port is picked before the start so that the expected base_url is known and the events can
  // be compared as whole texts.
  const std::uint16_t port = free_loopback_port();
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);

  // The home and XDG folders all lie in the temporary folder, which keeps the run apart from the
  // settings and data of the user who runs the test.
  ChildProcess program(VORN_DESKTOP_PROGRAM, {},
                       {"HOME=" + (temp.path() / "user").string(), "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
                        "XDG_STATE_HOME=" + (temp.path() / "state").string(),
                        "XDG_CACHE_HOME=" + (temp.path() / "cache").string(), "VORN_HOME=" + data_home.string(),
                        "VORND_PORT=" + std::to_string(port),
                        "VORND_TEST_SCENARIO=" + (temp.path() / "scenario.json").string(),
                        "VORN_TEST_RUNTIME_RELEASE_KEY=" + daemon_release_key().public_key(),
                        "VORN_TEST_RESOURCE_DIR=" + resources.string(),
                        "VORN_TEST_STATUS_EVENTS=" + events_file.string(), "ASAN_OPTIONS=detect_leaks=0"},
                       fs::path(VORN_ARTIFACT_DIR) / "program_start.stderr.txt", "/dev/null");
  ASSERT_TRUE(program.started());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Waits for two events but gives up early when the program ends, so a failed start does not use
  // up the two minutes; the count after the loop then fails the test.
  while (lines_of(events_file).size() < 2 && std::chrono::steady_clock::now() < deadline && program.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto events = lines_of(events_file);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], R"({"state":"starting","base_url":")" + base_url + R"(","managed":false})");
  const auto running = vorn::json::parse_json_value(events[1]);
  // The pid is known only at run time, so it is taken from the event first; the whole text is then
  // built around it, which also fixes the member order and rules out further members.
  ASSERT_TRUE(running && running->find("pid") && running->find("pid")->as_unsigned()) << events[1];
  const auto daemon = static_cast<pid_t>(*running->find("pid")->as_unsigned());
  EXPECT_EQ(events[1], R"({"state":"running","version":"0.3.21","base_url":")" + base_url + R"(","pid":)" +
                           std::to_string(daemon) + R"(,"managed":true})");
  // Shows that the reported pid is a direct child of the program. This has to run while both
  // processes are alive.
  EXPECT_EQ(parent_of(daemon), program.pid());
  // The set-up run, then the daemon with its seven arguments.
  const auto record = lines_of(record_file);
  // Further lines are allowed, but the first two must be these runs in this order.
  ASSERT_GE(record.size(), 2U);
  EXPECT_TRUE(record[0].starts_with(R"({"args":["--runtime-setup",)")) << record[0];
  // The closing bracket in the expected text rules out an argument after --quiet, while members
  // after "args" stay free.
  EXPECT_TRUE(record[1].starts_with(R"({"args":["--home",")" + data_home.string() + R"(","--port",")" +
                                    std::to_string(port) + R"(","--host","127.0.0.1","--quiet"])"))
      << record[1];

  // Comes last because it ends the program, and the parent check above needs it running.
  EXPECT_TRUE(ends_with_its_program(program, daemon));
}

}  // namespace
