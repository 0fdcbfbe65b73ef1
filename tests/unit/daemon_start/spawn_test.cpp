// The spawn of a daemon child: the daemon test program in plain mode records the
// arguments and variables it got and answers its health check; a failed death-
// signal step leaves the child running.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "daemon/spawner.hpp"
#include "loopback_http.hpp"
#include "temp_folder.hpp"

namespace {

using namespace vorn::desktop::daemon;

// A plain scenario recording into the folder, and the command of a daemon on a free port.
struct PlainCommand {
  // The members are initialised before this body runs, so the folder, the port and the empty
  // crash_env are ready when the command is built from them.
  PlainCommand() {
    write_text(folder.path() / "scenario.json",
               R"({"plain":true,"record":")" + (folder.path() / "record.jsonl").string() + R"("})");
    auto built = daemon_command(VORN_DAEMON_TEST_PROGRAM, folder.path() / "home", port, "0.3.21", crash_env);
    command = *built;
    command.environment.emplace_back("VORND_TEST_SCENARIO", (folder.path() / "scenario.json").string());
    command.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  }
  // Gives an empty string when the file doesn't exist yet, so a record read too early shows up as
  // a failed comparison.
  [[nodiscard]] std::string first_record() const {
    std::ifstream in(folder.path() / "record.jsonl");
    std::string line;
    std::getline(in, line);
    return line;
  }
  TempFolder folder;
  std::uint16_t port = free_loopback_port();
  // Left empty, which is why the record shows null for both crash-report variables.
  EnvironmentEntries crash_env;
  DaemonCommand command;
};

// Waiting after the kill reaps the child, so it doesn't stay behind as a zombie until the test
// program ends.
void end(SpawnedDaemon& child) {
  (void)child.process.kill();
  (void)child.process.wait();
}

TEST(DaemonSpawn, the_child_gets_its_arguments_and_variables_and_answers) {
  PlainCommand plain;
  auto child = spawn_daemon(plain.command);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->job_error);
  // The record is read after this answer, by which time the child has started up with its
  // scenario.
  ASSERT_TRUE(wait_for_answer(plain.port));
  const std::string program_dir = std::filesystem::path(VORN_DAEMON_TEST_PROGRAM).parent_path().string();
  // Compares the whole first line, so an added, missing or reordered argument fails, and the pid
  // ties the record to this child.
  EXPECT_EQ(plain.first_record(),
            R"({"args":["--home",")" + (plain.folder.path() / "home").string() + R"(","--port",")" +
                std::to_string(plain.port) + R"(","--host","127.0.0.1","--quiet"],"env":{"VORND_SIDECAR_RESOURCES":")" +
                program_dir + R"(","VORN_APP_VERSION":"0.3.21","VORN_CRASH_REPORTS":null,"VORN_SENTRY_DSN_DAEMON":null},"pid":)" +
                std::to_string(child->process.pid()) + "}");
  // The value is an optional, so this tells "known to be still running" from a query that gave no
  // answer.
  EXPECT_EQ(child->process.exited(), false);
  end(*child);
}

TEST(DaemonSpawn, a_failed_death_signal_step_is_reported_and_the_child_runs) {
  PlainCommand plain;
  set_job_fault_for_tests(EPERM);
  auto child = spawn_daemon(plain.command);
  // Reset straight after the spawn, before an assertion can leave the test with the fault still
  // set for those that follow.
  set_job_fault_for_tests(std::nullopt);
  ASSERT_TRUE(child);
  // The failed step is reported beside a usable child, not as a failed spawn; the caller decides
  // what to do with it.
  EXPECT_EQ(child->job_error, vorn::platform::OsError{EPERM});
  EXPECT_TRUE(wait_for_answer(plain.port));
  end(*child);
}

TEST(DaemonSpawn, failures_start_nothing) {
  PlainCommand plain;
  set_spawn_fault_for_tests(EAGAIN);
  const auto injected = spawn_daemon(plain.command);
  set_spawn_fault_for_tests(std::nullopt);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), vorn::platform::OsError{EAGAIN});

  // A program that can't be executed is an error of the spawn call itself, ENOENT here, and not a
  // child that starts and then exits.
  plain.command.program = plain.folder.path() / "missing";
  const auto missing = spawn_daemon(plain.command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), vorn::platform::OsError{ENOENT});
}

}  // namespace
