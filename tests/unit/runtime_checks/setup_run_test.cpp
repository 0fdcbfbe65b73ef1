// The set-up run against the daemon test program's set-up scenarios, in test time.

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "daemon/clock.hpp"
#include "daemon/setup_run.hpp"
#include "json/reader.hpp"
#include "runtime_checks_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn::desktop::daemon;

// Test time that moves only by the waits of the code under test, each at once.
class WaitTime final : public Clock {
 public:
  SupervisionTime now() override { return SupervisionTime(elapsed_.load()); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    // The clock moves before the coroutine gives way, so whatever runs next already sees the wait
    // as over.
    elapsed_ = elapsed_.load() + duration;
    // Going through the executor suspends the run once per wait. Other handlers get their turn,
    // and a test can advance the run step by step with `run_one`.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

 private:
  std::atomic<std::chrono::steady_clock::duration> elapsed_{};
};

// Counts exit queries; with `await_exit`, holds the run after the spawn until the
// child has exited (without reaping it), so its first query sees the exit.
class Observer final : public SetupRunObserver {
 public:
  explicit Observer(bool await_exit) : await_exit_(await_exit) {}
  void spawned(pid_t pid) override {
    // Stored before any waiting, so a test can still check the process after the run is over.
    pid_ = pid;
    if (!await_exit_) return;
    siginfo_t info{};
    // WNOWAIT leaves the exit status in place for the run's own query; without it this wait would
    // reap the child and the run would find nothing. Only an interrupted call is repeated.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  void queried() override { ++queries_; }
  [[nodiscard]] int queries() const { return queries_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  bool await_exit_;
  std::atomic<int> queries_{0};
  std::atomic<pid_t> pid_{0};
};

class SetupRun : public RuntimeCheckFixture {
 protected:
  void SetUp() override {
    // The run needs the `installed` value this fills in. It also sets the folder to 0700 first, so
    // the repair logs nothing and the later log comparisons see only lines of the set-up run.
    verify_payload();
    set_supervision_clock_for_tests(clock);
  }
  // These hooks outlive a test, while the observer is a local of the test body and already gone
  // here. A pointer left behind would dangle in the next test.
  void TearDown() override {
    set_supervision_clock_for_tests(nullptr);
    observe_setup_runs(nullptr);
    fail_setup_spawns(false);
  }

  // The set-up run with the scenario's "setup" member `setup`, watched by `observer`.
  StartResult<void> run_setup(const std::string& setup, Observer& observer) {
    // `setup` is pasted in as raw JSON, so it must be a complete value. With {"exit":0} the file
    // ends in "setup":{"exit":0}}.
    write_text(scenario_file, R"({"plain":true,"record":")" + record_file.string() + R"(","setup":)" + setup + "}");
    const ScopedEnv scenario("VORND_TEST_SCENARIO", scenario_file.c_str());
    observe_setup_runs(&observer);
    asio::io_context io;
    std::optional<StartResult<void>> out;
    asio::co_spawn(io, run_runtime_setup(*installed, data_home, abandon),
                   [&](std::exception_ptr, StartResult<void> result) { out = std::move(result); });
    // Runs on this thread until no work is left, so the locals captured by reference and the
    // scenario variable outlive the run.
    io.run();
    // If the context runs dry before the handler is called, the empty result turns into an error
    // of its own and cannot pass for success.
    return out.value_or(std::unexpected(StartError::other("the run did not finish")));
  }

  // The arguments the child recorded.
  [[nodiscard]] std::vector<std::string> recorded_args() const {
    std::vector<std::string> args;
    // Only the first recorded line is read. A missing or malformed record gives an empty list,
    // which then fails the comparison in the test.
    const auto line = vorn::json::parse_json_value(read_text(record_file).substr(0, read_text(record_file).find('\n')));
    const auto* list = line ? line->find("args") : nullptr;
    if (!list || !list->as_list()) return args;
    // An argument that is not text becomes "?", so it shows up as a mismatch in its place and is
    // not dropped.
    for (const auto& arg : *list->as_list()) args.push_back(arg.as_text() ? *arg.as_text() : "?");
    return args;
  }

  std::shared_ptr<WaitTime> clock = std::make_shared<WaitTime>();
  // Handed to each run; only the exit test below signals it.
  OneShotSignal abandon;
  fs::path scenario_file = temp.path() / "scenario.json";
  fs::path record_file = temp.path() / "record.jsonl";
};

TEST_F(SetupRun, an_exit_0_is_one_status_query_then_the_recheck_and_success_with_exactly_the_five_arguments) {
  Observer observer(true);
  // The observer holds the run until the child has exited, which is what makes the count of
  // exactly one query certain.
  EXPECT_TRUE(run_setup(R"({"exit":0})", observer));
  EXPECT_EQ(observer.queries(), 1);
  EXPECT_EQ(recorded_args(),
            (std::vector<std::string>{"--runtime-setup", "--lifecycle", "desktop", "--home", data_home.string()}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(SetupRun, exits_6_7_and_8_are_runtime_failures_without_detail_logged_and_reported) {
  const std::pair<int, std::string> cases[] = {
      {6, "runtime.home_registered_elsewhere"}, {7, "runtime.home_repair_denied"}, {8, "runtime.home_repair_failed"}};
  std::vector<std::string> lines;
  for (const auto& [code, check] : cases) {
    Observer observer(true);
    // The exit code alone selects the check and there is no detail. Exit 7, for example, gives
    // runtime.home_repair_denied and a log line ending in "(exit code 7)".
    EXPECT_EQ(run_setup(R"({"exit":)" + std::to_string(code) + "}", observer),
              std::unexpected(StartError::runtime(check, std::nullopt)));
    lines.push_back("ERROR vorn_desktop_lib::daemon: " + check + ": runtime setup refused (exit code " +
                    std::to_string(code) + ")");
  }
  EXPECT_EQ(log.lines(), lines);
  const auto all = recorded();
  // Must stop the test on a mismatch, since the loop indexes `cases` by the number of reports.
  ASSERT_EQ(all.size(), 3U);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].tag("component"), "runtime");
    EXPECT_EQ(all[i].tag("daemon_status_code"), cases[i].second);
  }
}

TEST_F(SetupRun, any_other_exit_is_a_refusal) {
  Observer observer(true);
  // Code 1 has no check of its own, so the result is a plain error and no report is sent.
  EXPECT_EQ(run_setup(R"({"exit":1})", observer), std::unexpected(StartError::other("runtime setup refused")));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(SetupRun, a_run_that_never_exits_times_out_after_180_seconds_of_test_time_and_leaves_no_child) {
  Observer observer(false);
  const auto started = clock->now();
  EXPECT_EQ(run_setup(R"({"exit":"never"})", observer), std::unexpected(StartError::other("runtime setup timed out")));
  // The clock advances only through the run's waits, so this measures how long it polled: at least
  // the deadline, and by the next line less than two polls beyond it.
  EXPECT_GE(clock->now() - started, kSetupDeadline);
  EXPECT_LT(clock->now() - started, kSetupDeadline + kSetupPoll * 2);
  // Process id 0 would make the kill below address the test's own process group.
  ASSERT_NE(observer.pid(), 0);
  // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH proves
  // the child was reaped as well as killed.
  EXPECT_EQ(::kill(observer.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Whether `pid` names no process at all: not even a zombie left unreaped.
bool no_process(pid_t pid) { return pid != 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST_F(SetupRun, an_exit_during_the_run_ends_it_at_once_and_kills_and_reaps_its_child) {
  // The exit comes after the second query, while the child keeps running.
  class ExitDuringRun final : public SetupRunObserver {
   public:
    explicit ExitDuringRun(OneShotSignal& exit) : exit_(exit) {}
    void spawned(pid_t pid) override { pid_ = pid; }
    void queried() override {
      // Signals from inside the query callback, so the exit always falls at the same point of the
      // run and needs no second thread.
      if (++queries_ == 2) exit_.signal();
    }
    OneShotSignal& exit_;
    std::atomic<pid_t> pid_{0};
    std::atomic<int> queries_{0};
  } observer(abandon);
  write_text(scenario_file, R"({"plain":true,"setup":{"exit":"never"}})");
  const ScopedEnv scenario("VORND_TEST_SCENARIO", scenario_file.c_str());
  observe_setup_runs(&observer);
  asio::io_context io;
  std::optional<StartResult<void>> out;
  const auto started = clock->now();
  asio::co_spawn(io, run_runtime_setup(*installed, data_home, abandon),
                 [&](std::exception_ptr, StartResult<void> result) { out = std::move(result); });
  io.run();
  EXPECT_EQ(out, std::unexpected(StartError::other("the program is exiting")));
  // No further query follows the signal: the run stops polling and does not wait for the deadline.
  EXPECT_EQ(observer.queries_, 2);
  EXPECT_LT(clock->now() - started, kSetupPoll * 3) << "the waits end with the exit";
  EXPECT_TRUE(no_process(observer.pid_));
}

TEST_F(SetupRun, a_run_dropped_with_its_task_kills_and_reaps_its_child) {
  // Declared outside the block so that it outlives the context: the run still refers to it while
  // its frame is being destroyed.
  Observer observer(false);
  write_text(scenario_file, R"({"plain":true,"setup":{"exit":"never"}})");
  const ScopedEnv scenario("VORND_TEST_SCENARIO", scenario_file.c_str());
  observe_setup_runs(&observer);
  {
    asio::io_context io;
    asio::co_spawn(io, run_runtime_setup(*installed, data_home, abandon), [](std::exception_ptr, StartResult<void>) {
      ADD_FAILURE() << "the run ended by itself";
    });
    while (observer.queries() < 3) ASSERT_EQ(io.run_one(), 1U);
    // The child must still be alive here, otherwise the check after the block would prove nothing
    // about the clean-up.
    ASSERT_FALSE(no_process(observer.pid()));
  }  // the context goes with the run's frame still in it, as at the program's end
  EXPECT_TRUE(no_process(observer.pid()));
}

TEST_F(SetupRun, a_daemon_that_cannot_be_started_makes_the_set_up_unavailable) {
  fail_setup_spawns(true);
  Observer observer(false);
  EXPECT_EQ(run_setup(R"({"exit":0})", observer), std::unexpected(StartError::other("runtime setup unavailable")));
  // The failed start returns before the polling begins, so the scenario's exit 0 never comes into
  // play.
  EXPECT_EQ(observer.queries(), 0);
}

TEST_F(SetupRun, a_payload_changed_during_a_successful_run_fails_the_recheck) {
  Observer observer(true);
  const fs::path manifest = payload.path() / "runtime-manifest.json";
  // The child is given the manifest's path to change and still exits with 0, so only the second
  // check of the payload can turn this run into a failure.
  const auto result = run_setup(R"({"exit":0,"change":")" + manifest.string() + R"("})", observer);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().as_runtime());
  EXPECT_EQ(result.error().as_runtime()->code, "runtime.payload_tampered");
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_NE(log.lines()[0].find("runtime.payload_tampered: signed runtime recheck refused"), std::string::npos);
  expect_one_report("runtime.payload_tampered");
}

}  // namespace
