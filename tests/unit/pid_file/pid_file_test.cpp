/*
 * Tests the pid file record of a home folder: which files are read as a record, which hosts and
 * ports are accepted, and when a record is removed. The fixture tests put a file into a home and
 * then call the reading or cleaning functions on that home; the rules tests run plain functions
 * over tables. Whether a process still runs is tried on real children: one that sleeps, one that
 * has ended and been reaped, and one left unreaped. A log capture has to be in place before the
 * call whose lines it checks.
 */
#include "daemon/paths/pid_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "child_process.hpp"
#include "capture_log.hpp"
#include "platform/process.hpp"
#include "runtime_home.hpp"

namespace vorn::desktop::daemon::paths {
namespace {

namespace fs = std::filesystem;

// It has no host, so it reads back with 127.0.0.1. The port needs no listener: a sleeping child's
// record with this port still counts as live.
std::string record(pid_t pid) { return "{\"pid\":" + std::to_string(pid) + ",\"port\":27100}"; }

// GoogleTest builds a new fixture object for each test, so every test starts with its own home and
// no record in it.
class PidFiles : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path file() const { return home.path() / "vornd.pid"; }
  // The default mode is 0600 because a record with mode 0644 is refused, as a case below shows.
  void put(const std::string& bytes, mode_t mode = 0600) const { write_file(file(), bytes, mode); }
  // The whole log line is compared, so the two spaces after INFO and the full path of the file are
  // part of the expectation.
  [[nodiscard]] std::string stale_line(pid_t pid) const {
    return "INFO  vorn_desktop_lib::daemon::paths: removing stale " + file().string() + " (pid " +
           std::to_string(pid) + " is not running)";
  }
  RuntimeHome home;
};

// A child of the test that sleeps until it is killed, optionally under a prefix
// such as setpriv.
std::unique_ptr<ChildProcess> sleeper(std::vector<std::string> prefix = {}) {
  std::string program = "/usr/bin/sleep";
  // With a prefix, its first word becomes the program and sleep moves into the arguments:
  // {"/usr/bin/setpriv", "--reuid=65534"} runs setpriv with --reuid=65534 /usr/bin/sleep 30.
  if (!prefix.empty()) {
    program = prefix.front();
    prefix.erase(prefix.begin());
    prefix.push_back("/usr/bin/sleep");
  }
  // Thirty seconds outlast the 20 that runs_as may wait, so the child does not end on its own
  // during that wait.
  prefix.push_back("30");
  return std::make_unique<ChildProcess>(program, prefix, std::vector<std::string>{},
                                        fs::path(VORN_ARTIFACT_DIR) / "pid-file-sleep.stderr", "");
}

// The pid of a child that has ended and been reaped.
pid_t ended_child() {
  ChildProcess child("/usr/bin/true", {}, {}, fs::path(VORN_ARTIFACT_DIR) / "pid-file-true.stderr", "");
  // Reaping matters: until then the pid still belongs to a zombie. The callers count on the system
  // not giving the number to a new process in the meantime.
  EXPECT_TRUE(child.wait_exit());
  return child.pid();
}

// Waits until the process runs as `uid` (after setpriv's exec).
bool runs_as(pid_t pid, std::uint32_t uid) {
  // The user changes some time after the start, so this polls every 5 ms and gives up with false
  // after 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    auto ids = platform::process_user_ids(pid);
    // A failed query counts as not yet and is tried again until the deadline.
    if (ids && (*ids)[0] == uid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(PidFiles, reads_only_usable_private_records) {
  // Trailing spaces are allowed after the JSON, so padding changes nothing but the length. The
  // size must not be below the length of the text, or the unsigned subtraction wraps.
  const auto pad = [](std::string json, std::size_t size) { return json.append(size - json.size(), ' '); };
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    mode_t mode;
    std::optional<PidFile> expected;
  };
  const Case cases[] = {
      {"port 0", R"({"pid":12,"port":0})", 0600, std::nullopt},
      {"no host", R"({"pid":12,"port":27100})", 0600, PidFile{12, 27100, "127.0.0.1", std::nullopt}},
      {"blank host", R"({"pid":12,"port":1,"host":" \t"})", 0600, PidFile{12, 1, "127.0.0.1", std::nullopt}},
      {"host trimmed", R"({"pid":12,"port":1,"host":" ::1 "})", 0600, PidFile{12, 1, "::1", std::nullopt}},
      {"brackets kept", R"({"pid":12,"port":1,"host":"[::1]"})", 0600, PidFile{12, 1, "[::1]", std::nullopt}},
      {"private IPv4", R"({"pid":12,"port":1,"host":"10.0.0.1"})", 0600, std::nullopt},
      {"host name", R"({"pid":12,"port":1,"host":"example.test"})", 0600, std::nullopt},
      {"mapped private", R"({"pid":12,"port":1,"host":"::ffff:10.0.0.1"})", 0600, std::nullopt},
      {"host not text", R"({"pid":12,"port":1,"host":null})", 0600, std::nullopt},
      {"extra started_at", R"({"pid":12,"port":1,"started_at":"2026-01-01T00:00:00Z","version":"1.2.3"})", 0600,
       PidFile{12, 1, "127.0.0.1", "1.2.3"}},
      {"pid twice", R"({"pid":12,"pid":13,"port":1})", 0600, std::nullopt},
      {"text after", R"({"pid":12,"port":1} x)", 0600, std::nullopt},
      {"white space after", "{\"pid\":12,\"port\":1}\n\t ", 0600, PidFile{12, 1, "127.0.0.1", std::nullopt}},
      {"pid -1", R"({"pid":-1,"port":1})", 0600, std::nullopt},
      {"pid as text", R"({"pid":"12","port":1})", 0600, std::nullopt},
      {"pid over 32 bits", R"({"pid":4294967296,"port":1})", 0600, std::nullopt},
      {"port 65536", R"({"pid":12,"port":65536})", 0600, std::nullopt},
      {"no port", R"({"pid":12})", 0600, std::nullopt},
      {"not an object", R"([12,1])", 0600, std::nullopt},
      {"version null", R"({"pid":12,"port":1,"version":null})", 0600, PidFile{12, 1, "127.0.0.1", std::nullopt}},
      {"version a number", R"({"pid":12,"port":1,"version":1})", 0600, std::nullopt},
      {"16384 bytes", pad(R"({"pid":12,"port":1})", 16384), 0600, PidFile{12, 1, "127.0.0.1", std::nullopt}},
      {"16385 bytes", pad(R"({"pid":12,"port":1})", 16385), 0600, std::nullopt},
      {"0644", R"({"pid":12,"port":1})", 0644, std::nullopt},
      {"missing", std::nullopt, 0600, std::nullopt},
  };
  // It covers the whole test, because the last line expects that refused records leave nothing in
  // the log.
  CapturedLog capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file of the case before, which is also what makes the missing
    // case miss it. Removing an absent file is no error.
    fs::remove(file());
    if (c.bytes) put(*c.bytes, c.mode);
    EXPECT_EQ(read_pid_file(home.path()), c.expected);
  }

  // A usable record behind a link, or in a home that is not private, is no record.
  const auto elsewhere = home.temp() / "elsewhere.pid";
  write_file(elsewhere, R"({"pid":12,"port":1})");
  fs::remove(file());
  fs::create_symlink(elsewhere, file());
  EXPECT_EQ(read_pid_file(home.path()), std::nullopt);
  fs::remove(file());
  put(R"({"pid":12,"port":1})");
  ::chmod(home.path().c_str(), 0755);
  EXPECT_EQ(read_pid_file(home.path()), std::nullopt);
  ::chmod(home.path().c_str(), 0700);
  // The same file is usable again once the home is back at 0700, so it was the mode of the folder
  // that made it unusable.
  EXPECT_TRUE(read_pid_file(home.path()));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(PidFileRules, tells_loopback_hosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"LocalHost", true},  {"127.9.9.9", true},         {"::1", true},      {"[::1]", true},
      {" [::1] ", true},    {"::ffff:127.0.0.1", true},  {"0:0:0:0:0:0:0:1", true},
      {"[::1", false},      {"128.0.0.1", false},        {"0.0.0.0", false}, {"::", false},
      {"127.1", false},     {"0x7f.0.0.1", false},       {"127.000.0.1", false},
      {"::1%lo", false},    {"localhost.", false},       {"[[::1]]", false}, {"", false},
      {"[]", false},        {"::ffff:128.0.0.1", false}, {"::127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << '"' << c.host << '"';
}

TEST(PidFileRules, parses_ports) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Empty braces mean no port. A single plus and leading zeros are accepted, blanks are not. 65536
  // is refused rather than wrapped to 0.
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0},           {"65535", 65535},      {"00080", 80},
      {"65536", {}},  {"-1", {}},      {"", {}},           {"+", {}},             {"-", {}},
      {"80a", {}},    {"++80", {}},    {" 80", {}},        {"99999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(PidFileRules, counts_denied_access_as_running) {
  struct Case {
    const char* name;
    ProcessQuery query;
    bool running;
  };
  // A query holds a yes, a no or an error. EACCES and EPERM mean that a process is there but may
  // not be looked at, so they count as running; the other errors count as not running.
  const Case cases[] = {
      {"still active", true, true},
      {"exited", false, false},
      {"access denied", fail(platform::OsError{EACCES}), true},
      {"not permitted", fail(platform::OsError{EPERM}), true},
      {"no such process", fail(platform::OsError{ESRCH}), false},
      {"invalid", fail(platform::OsError{EINVAL}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_still_run(c.query), c.running) << c.name;
}

TEST_F(PidFiles, cleans_up_after_the_child_only_when_nothing_runs) {
  const pid_t ended = ended_child();
  put(record(ended));
  // The record names the very child that is passed in.
  clean_pid_file_after_exit(home.path(), static_cast<std::uint32_t>(ended));
  EXPECT_FALSE(fs::exists(file())) << "the child's own record";

  put(record(ended));
  // The pid passed in is the test's own and differs from the record's, so the file goes only
  // because the recorded process has ended.
  clean_pid_file_after_exit(home.path(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(fs::exists(file())) << "an exited process's record";

  const auto running = sleeper();
  ASSERT_TRUE(running->started());
  put(record(running->pid()));
  clean_pid_file_after_exit(home.path(), static_cast<std::uint32_t>(ended));
  EXPECT_TRUE(fs::exists(file())) << "another running process of this user";
}

TEST_F(PidFiles, keeps_the_record_of_another_users_running_process) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const auto other = sleeper({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(other->started());
  // Until setpriv has switched users the child still runs as root, and the checks below would not
  // be about another user's process.
  ASSERT_TRUE(runs_as(other->pid(), 65534));
  put(record(other->pid()));
  clean_pid_file_after_exit(home.path(), static_cast<std::uint32_t>(ended_child()));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(read_live_pid_file(home.path()));
}

TEST_F(PidFiles, live_record_read_removes_a_stale_one) {
  CapturedLog capture;
  const pid_t ended = ended_child();
  put(record(ended));
  EXPECT_EQ(read_live_pid_file(home.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  // Removing a stale record writes exactly one line.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], stale_line(ended));

  const auto running = sleeper();
  ASSERT_TRUE(running->started());
  put(record(running->pid()));
  const auto live = read_live_pid_file(home.path());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->pid, static_cast<std::uint32_t>(running->pid()));
  EXPECT_TRUE(fs::exists(file()));
  // The count is still one: reading a live record logs nothing.
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(PidFiles, a_record_of_an_unreaped_child_is_stale) {
  const auto child = std::make_unique<ChildProcess>("/usr/bin/true", std::vector<std::string>{},
                                                    std::vector<std::string>{},
                                                    fs::path(VORN_ARTIFACT_DIR) / "pid-file-true.stderr", "");
  ASSERT_TRUE(child->started());
  // Its output closes before it becomes a zombie: wait, without reaping, until it is one.
  EXPECT_FALSE(child->wait_for("never"));
  siginfo_t info{};
  // WNOWAIT blocks until the child has ended but leaves it unreaped, so it stays a zombie for the
  // read below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
  // A zombie keeps its pid in the process table, so a mere test that the pid exists would take
  // this record for a live one.
  put(record(child->pid()));
  EXPECT_EQ(read_live_pid_file(home.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PidFiles, removal_failures_are_logged_and_absence_is_not) {
  CapturedLog capture;
  // No file has been written yet; a missing one is the wanted end state and not a failure.
  remove_pid_file(home.path());
  EXPECT_TRUE(capture.lines().empty());

  // A folder with something in it stands where the file should be, so removal fails even for root,
  // whom file modes would not stop.
  fs::create_directory(file());
  write_text(file() / "inside", "x");
  remove_pid_file(home.path());
  ASSERT_EQ(capture.lines().size(), 1u);
  // Linux numbers EISDIR as 21, and the line carries both the system's text and that number.
  EXPECT_EQ(capture.lines()[0], "WARN  vorn_desktop_lib::daemon::paths: remove " + file().string() +
                                        ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(file() / "inside"));
}

}  // namespace
}  // namespace vorn::desktop::daemon::paths
