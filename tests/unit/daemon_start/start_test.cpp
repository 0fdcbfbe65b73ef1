// Supervisor::start and the start task end to end: the runtime check, the set-up
// run, the spawn and the health wait over the daemon test program from a signed
// payload, the origin from VORND_PORT and vornd.pid, the take-over of a daemon
// that answers already, a start that waits for the child already coming up, and
// the statuses of failed attempts.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "child_process.hpp"
#include "daemon/failure.hpp"
#include "runtime_home.hpp"
#include "settings/store.hpp"
#include "start_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop::daemon;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Log lines are compared as whole text, so the two spaces after the level and the colon before the
// message are part of the match.
const std::string kWarn = "WARN  vorn_desktop_lib::daemon: ";

class DaemonStart : public StartFixture {};

// The callback gets the test time passed and is called repeatedly, so the made flag lets the
// daemon become ready once, at three seconds. The running event must then come before five seconds
// on the test clock, which leaves under two seconds to notice the answer.
TEST_F(DaemonStart, an_answer_after_three_seconds_is_starting_then_running_with_the_daemons_arguments_and_variables) {
  scenario(health_after());
  // A leading plus sign still makes a valid port: the events below show the same number in
  // base_url. A plus sign with no digits does not count as one.
  const ScopedEnv plus("VORND_PORT", ("+" + std::to_string(port)).c_str());
  bool made = false;
  start_task([&](milliseconds passed) {
    if (passed >= seconds(3) && !made) {
      make_ready();
      made = true;
    }
  });
  const std::uint32_t pid = child_pid();
  ASSERT_NE(pid, 0U);
  // Comparing the whole vector also rules out a repeated starting event or a slow one in between.
  // The pid and version appear only in the running event, and managed turns true there.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"state":"starting","base_url":")" + base_url + R"(","managed":false})",
                          R"({"state":"running","version":"0.3.21","base_url":")" + base_url + R"(","pid":)" +
                              std::to_string(pid) + R"(,"managed":true})"}));
  EXPECT_LT(clock->now() - SupervisionTime{}, seconds(5));
  EXPECT_EQ(generation(), 1U);
  EXPECT_EQ(session->runs(), 1);

  const auto starts = recorded_starts();
  // The order matters: the set-up run comes first and the daemon second, so starts[0] and
  // starts[1] have different arguments. A retry or a second spawn would change the count.
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"--runtime-setup", "--lifecycle", "desktop", "--home", data_home.string()}));
  EXPECT_EQ(starts[1].args, (std::vector<std::string>{"--home", data_home.string(), "--port", std::to_string(port),
                                                      "--host", "127.0.0.1", "--quiet"}));
  // An empty optional stands for a variable that the child did not have. With no DSN set, the
  // crash reports variable is left out too, instead of being passed as 0.
  const std::map<std::string, std::optional<std::string>> env{{"VORND_SIDECAR_RESOURCES", payload().path().string()},
                                                              {"VORN_APP_VERSION", "0.3.21"},
                                                              {"VORN_SENTRY_DSN_DAEMON", std::nullopt},
                                                              {"VORN_CRASH_REPORTS", std::nullopt}};
  EXPECT_EQ(starts[1].env, env);
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::daemon: starting vornd via sidecar (home " + data_home.string() +
                     ", app version 0.3.21)"));
}

TEST_F(DaemonStart, with_a_dsn_the_daemon_gets_it_and_the_crash_reports_setting) {
  TempFolder settings_folder;
  write_text(settings_folder.path() / "settings.json", R"({"crash_reports":true})");
  // The store is loaded after the file is written, so the first round sees crash_reports as true
  // from disk. The second round changes the same managed store, which shows that each start reads
  // the current setting.
  const auto store = std::shared_ptr<vorn::desktop::settings::SettingsStore>(
      vorn::desktop::settings::SettingsStore::load(settings_folder.path() / "settings.json"));
  objects.manage(store);
  // The spaces around the DSN are deliberate: the value the daemon records below has none, so it
  // must be trimmed on the way.
  set_daemon_dsn_for_tests(" https://key@errors.example/7 ");
  scenario();
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    if (!on) {
      ASSERT_TRUE(store->update(*vorn::json::parse_json_value(R"({"crash_reports":false})")));
    }
    EXPECT_EQ(start().state, DaemonState::running);
    const auto starts = recorded_starts();
    ASSERT_FALSE(starts.empty());
    // The record grows with each start and the daemon follows its set-up run, so the last entry is
    // the daemon of this round.
    EXPECT_EQ(starts.back().env.at("VORN_SENTRY_DSN_DAEMON"), "https://key@errors.example/7");
    EXPECT_EQ(starts.back().env.at("VORN_CRASH_REPORTS"), on ? "1" : "0");
    // The next round starts afresh.
    auto state = supervisor->lock_state();
    // The child is killed, reaped and dropped under the state lock. If it stayed alive, the next
    // start would find a daemon already answering on the same port, and the last record would
    // still show the old crash reports value.
    ASSERT_TRUE(state->child);
    (void)state->child->process.kill();
    (void)state->child->process.wait();
    state->child.reset();
  }
}

TEST_F(DaemonStart, a_live_pid_file_names_the_probed_origin_and_a_stale_one_is_removed) {
  scenario();
  resource_folder = nullptr;  // every start ends before the runtime check
  struct Case {
    std::string record;
    std::string probed;
    bool removed;
  };
  // A second port lets the starting event show which source won: this number means the pid file,
  // while the port in base_url means the file was passed over.
  const std::uint16_t other = free_loopback_port();
  const pid_t live = ::getpid();
  // The forked child ends at once and is reaped, so its pid names no running process. Without the
  // waitpid it would stay a zombie, which still holds its pid. The child uses _exit so that it
  // does not run the exit handlers or flush the buffers copied from the test program.
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  const Case cases[] = {
      {R"({"pid":)" + std::to_string(live) + R"(,"port":)" + std::to_string(other) + R"(,"host":"::1"})",
       "http://[::1]:" + std::to_string(other), false},
      {R"({"pid":)" + std::to_string(live) + R"(,"port":)" + std::to_string(other) + "}",
       "http://127.0.0.1:" + std::to_string(other), false},
      {R"({"pid":)" + std::to_string(gone) + R"(,"port":)" + std::to_string(other) + "}", base_url, true},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    write_file(data_home / "vornd.pid", c.record);
    const DaemonStatus status = start();
    // Events pile up over the rounds and each start adds two, so the rounds look at indexes 0 and
    // 1, then 2 and 3, then 4 and 5.
    const auto all = events(seen + 2);
    ASSERT_EQ(all.size(), seen + 2);
    EXPECT_EQ(all[seen], status_of(DaemonState::starting, c.probed).serialize());
    EXPECT_EQ(status.detail, "runtime resources unavailable");
    EXPECT_EQ(fs::exists(data_home / "vornd.pid"), !c.removed);
    seen = all.size();
  }
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::daemon::paths: removing stale " + (data_home / "vornd.pid").string() +
                     " (pid " + std::to_string(gone) + " is not running)"));
  EXPECT_EQ(generation(), 0U);
}

TEST_F(DaemonStart, a_daemon_answering_on_the_candidate_origin_is_taken_over_through_the_trust_check) {
  scenario();
  // The test launches this daemon itself, with the same home and port that the supervisor would
  // use, so it answers on the candidate origin without being a tracked child.
  ChildProcess other(VORN_DAEMON_TEST_PROGRAM,
                     {"--home", data_home.string(), "--port", std::to_string(port), "--host", "127.0.0.1", "--quiet"},
                     {}, temp.path() / "other.stderr.txt", "/dev/null");
  // Without this wait the start could probe before the daemon listens, find no answer and go on to
  // a set-up run and a spawn of its own.
  ASSERT_TRUE(wait_for_answer(port));
  const DaemonStatus status = start();
  // A health answer alone does not make a daemon accepted: the start ends in the refusal status,
  // and the generation stays 0 because nothing was spawned.
  EXPECT_EQ(status.serialize(), trust_refusal(kUntrustedDaemonMessage).serialize());
  EXPECT_EQ(events(), (std::vector<std::string>{status_of(DaemonState::starting, base_url).serialize(),
                                                trust_refusal(kUntrustedDaemonMessage).serialize()}));
  EXPECT_EQ(generation(), 0U);
  EXPECT_EQ(recorded_starts().size(), 1U);  // the test's own daemon only: no set-up run, no spawn
}

TEST_F(DaemonStart, a_start_while_the_child_is_still_coming_up_waits_for_it_and_spawns_none) {
  // Nothing calls make_ready during the first start, so its whole 20 seconds of test time run out.
  // The child is kept as slow instead of being killed, which is what lets the second start find
  // it.
  scenario(health_after());
  const DaemonStatus slow = start();
  ASSERT_TRUE(slow.slow);
  const std::uint32_t pid = child_pid();
  ASSERT_NE(pid, 0U);
  EXPECT_TRUE(logged(kWarn + "vornd did not answer " + base_url + "/v1/health within 20s; still starting"));

  bool made = false;
  const DaemonStatus second = start([&](milliseconds passed) {
    if (passed >= seconds(2) && !made) {
      make_ready();
      made = true;
    }
  });
  // The same pid and a generation still at 1 show that the second start joined the existing child.
  // It reports running as managed, just as the start that spawned the child would have.
  EXPECT_EQ(second.serialize(), running_status(base_url, pid, true).serialize());
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(generation(), 1U);
  EXPECT_EQ(recorded_starts().size(), 2U);  // one set-up run, one daemon
  EXPECT_EQ(events().back(), running_status(base_url, pid, true).serialize());
}

TEST_F(DaemonStart, failed_attempts_end_in_the_status_of_their_failure) {
  TempFolder empty_resources;
  ::chmod(empty_resources.path().c_str(), 0700);
  // An empty warning means that no line about vornd failing to start may be logged. The final
  // event is compared as exact text, both with the last event and with the returned status.
  struct Case {
    std::string name;
    std::string setup;  // the scenario's "setup" member
    std::optional<int> spawn_fault;
    bool no_payload = false;
    std::string final_event;
    std::optional<std::string> warning;
  };
  // Both texts stop inside an open JSON string, so each case must add the rest of the code or
  // detail, the closing quote and the brace.
  const std::string runtime_failed =
      R"({"state":"failed","managed":false,"message":"Vorn's runtime did not pass its startup security checks; )"
      R"(the runtime diagnostics report says which one","code":")";
  const std::string could_not_start = R"({"state":"stopped","managed":false,"message":"The background service )"
                                      R"(could not start.","code":"daemon.start_failed","detail":")";
  // Exit 7 and a missing payload are runtime failures: the state is failed and no warning is
  // logged. Exit 1 and the spawn fault leave the state stopped with a warning. In the spawn case
  // the set-up exits with 0, so EAGAIN, which is 11 on Linux, hits the daemon's own spawn.
  const Case cases[] = {
      {"set-up exit 7", R"({"exit":7})", std::nullopt, false, runtime_failed + R"(runtime.home_repair_denied"})",
       std::nullopt},
      {"set-up exit 1", R"({"exit":1})", std::nullopt, false, could_not_start + R"(runtime setup refused"})",
       kWarn + "vornd could not be started: runtime setup refused"},
      {"no signed payload", R"({"exit":0})", std::nullopt, true,
       runtime_failed + R"(runtime.payload_missing","detail":")" + (empty_resources.path() / "runtime").string() +
           R"("})",
       std::nullopt},
      {"spawn fault", R"({"exit":0})", EAGAIN, false,
       could_not_start + R"x(spawn vornd: Resource temporarily unavailable (os error 11)"})x",
       kWarn + "vornd could not be started: spawn vornd: Resource temporarily unavailable (os error 11)"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(R"(,"setup":)" + c.setup);
    const fs::path folder = c.no_payload ? empty_resources.path() : resources();
    // The folder is captured by value because the function stays in resource_folder after this
    // round's local variable is gone.
    resource_folder = [folder]() -> vorn::Result<fs::path, std::string> { return folder; };
    set_spawn_fault_for_tests(c.spawn_fault);
    // A fresh capture for each round keeps a warning from an earlier case from satisfying, or
    // spoiling, the check of this one.
    const CapturedLog attempt;
    const DaemonStatus status = start();
    set_spawn_fault_for_tests(std::nullopt);
    const auto all = events(seen + 2);
    ASSERT_EQ(all.size(), seen + 2);
    EXPECT_EQ(all[seen], status_of(DaemonState::starting, base_url).serialize());
    EXPECT_EQ(all[seen + 1], c.final_event);
    EXPECT_EQ(status.serialize(), c.final_event);
    bool warned = false;
    for (const auto& line : attempt.lines()) warned = warned || line.starts_with(kWarn + "vornd could not be started");
    EXPECT_EQ(warned, c.warning.has_value());
    if (c.warning) {
      const auto lines = attempt.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), *c.warning), lines.end());
    }
    seen = all.size();
  }
  // Even the spawn fault leaves the generation at 0, so an attempt counts only once a child
  // exists, and no half-made child stays tracked.
  EXPECT_EQ(generation(), 0U);
  EXPECT_FALSE(supervisor->lock_state()->child);
}

TEST_F(DaemonStart, a_child_not_tied_to_the_program_is_logged_and_runs_on) {
  scenario();
  // The fault hits only the step that ties the child to the program. That failure costs a warning,
  // and the start still ends in running with the child managed.
  set_job_fault_for_tests(EPERM);
  const DaemonStatus status = start();
  const std::uint32_t pid = child_pid();
  EXPECT_EQ(status.serialize(), running_status(base_url, pid, true).serialize());
  EXPECT_TRUE(logged(kWarn + "could not tie vornd " + std::to_string(pid) +
                     " to the app's job object: Operation not permitted (os error 1)"));
}

TEST_F(DaemonStart, a_daemon_that_exits_two_seconds_after_its_spawn_failed) {
  // The daemon never becomes healthy and exits with code 1 after 2000 ms of real time. If test
  // time were free to move, the 20 second limit could pass before that exit, and the start would
  // end as slow instead of failed.
  scenario(health_after() + R"(,"exit":{"code":1,"after_ms":2000},"setup":{"exit":0})");
  // Test time stands still until the child has ended (in real time).
  const DaemonStatus status = start({}, [&] { return !supervisor->child_alive(); });
  EXPECT_EQ(status.serialize(), daemon_exited_status().serialize());
  EXPECT_EQ(events().front(), status_of(DaemonState::starting, base_url).serialize());
  EXPECT_EQ(generation(), 1U);
}

TEST_F(DaemonStart, a_slow_start_turns_running_once_about_a_second_after_the_first_answer) {
  scenario(health_after());
  const DaemonStatus slow = start();
  EXPECT_EQ(slow.serialize(), R"({"state":"starting","base_url":")" + base_url + R"(","managed":false,"slow":true})");
  // The two events are the plain starting one and the slow one, so the running event that follows
  // has index 2.
  ASSERT_EQ(events().size(), 2U);
  const std::uint32_t pid = child_pid();

  // Five slow-start steps, then the answer.
  for (int steps = 0; steps < 5; ++steps) ASSERT_TRUE(step());
  make_ready();
  // The time is taken right after the daemon becomes ready. The loop then moves in 20 ms steps, so
  // the measured delay overshoots the real one by no more than about a step.
  const auto answered = clock->now();
  while (events().size() < 3) step(milliseconds(20));
  EXPECT_LE(clock->now() - answered, seconds(1));
  const auto all = events();
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[2], running_status(base_url, pid, true).serialize());
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::daemon: daemon status after a slow start: " +
                     status_record_text(running_status(base_url, pid, true))));
  // The slow-start task has ended: only the monitor still waits.
  EXPECT_FALSE(clock->pending_except(kMonitorPoll, milliseconds(200)));
}

TEST_F(DaemonStart, the_session_step_runs_after_the_start_and_again_once_a_slow_start_runs) {
  scenario(health_after());
  start_task();
  ASSERT_TRUE(supervisor->status().slow);
  // The session step has already run once although the daemon is only slow. The loop then waits
  // for both the running state and a second run, and the final check rejects a third.
  EXPECT_EQ(session->runs(), 1);
  make_ready();
  while (supervisor->status().state != DaemonState::running || session->runs() < 2) step(milliseconds(20));
  EXPECT_EQ(session->runs(), 2);
}

TEST_F(DaemonStart, the_daemon_of_a_started_supervisor_dies_with_the_program) {
  scenario();
  // A separate program does the starting, because the test has to end the supervisor's process and
  // cannot end its own.
  ChildProcess program(SPAWN_AND_WAIT, {resources().string(), data_home.string()}, {},
                       temp.path() / "spawn_and_wait.stderr.txt", "/dev/null");
  ASSERT_TRUE(program.started());
  const auto line = program.wait_for("child ");
  ASSERT_TRUE(line);
  // The awaited line is "child " followed by the pid, so the number begins at offset 6.
  EXPECT_TRUE(ends_with_its_program(program, std::stoi(line->substr(6))));
}

}  // namespace
