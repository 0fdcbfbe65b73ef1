#pragma once

// Daemon starts over real children of the daemon test program, run as vornd from a
// signed payload below a resource folder of the suite's own, in test time: HOME,
// XDG_DATA_HOME and VORN_HOME of the test's own, a free VORND_PORT, a scenario and
// record file, and a recording session step registered with the Supervisor.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "daemon/daemon_command.hpp"
#include "daemon/session_sync.hpp"
#include "daemon/setup_run.hpp"
#include "daemon/spawner.hpp"
#include "daemon/start.hpp"
#include "daemon_homes.hpp"
#include "json/reader.hpp"
#include "loopback_http.hpp"
#include "manual_clock.hpp"
#include "scoped_env.hpp"
#include "session_double.hpp"
#include "supervision_fixture.hpp"

// What every start here runs in, made before the Supervisor that serves it.
struct StartEnvironment {
  TempFolder temp;
  std::filesystem::path data_home = temp.path() / "data" / "Vorn";
  std::uint16_t port = free_loopback_port();
  std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  std::filesystem::path scenario_file = temp.path() / "scenario.json";
  std::filesystem::path record_file = temp.path() / "record.jsonl";
  std::filesystem::path ready_file = temp.path() / "ready";
  ScopedEnv home_env{"HOME", (temp.path() / "user").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (temp.path() / "data").c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv state_env{"XDG_STATE_HOME", nullptr};
  ScopedEnv cache_env{"XDG_CACHE_HOME", nullptr};
  ScopedEnv vorn_home_env{"VORN_HOME", data_home.c_str()};
  ScopedEnv port_env{"VORND_PORT", std::to_string(port).c_str()};
  ScopedEnv scenario_env{"VORND_TEST_SCENARIO", scenario_file.c_str()};
  ScopedEnv key_env{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // Read by the daemon children only: this process's sanitizer has started already.
  ScopedEnv asan_env{"ASAN_OPTIONS", "detect_leaks=0"};
};

// One start of the daemon test program as the record file keeps it.
struct RecordedStart {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
};

inline vorn::desktop::daemon::DaemonStatus running_status(const std::string& base_url, std::uint32_t pid,
                                                          bool managed) {
  vorn::desktop::daemon::DaemonStatus status = status_of(vorn::desktop::daemon::DaemonState::running, base_url);
  status.version = "0.3.21";
  status.pid = pid;
  status.managed = managed;
  return status;
}

// Knows the set-up child spawned last, so that test time can stand still while it
// runs (in real time).
class SetupChildren final : public vorn::desktop::daemon::SetupRunObserver {
 public:
  void spawned(pid_t pid) override { pid_.store(pid); }
  void queried() override {}
  // Whether that child has not exited yet.
  [[nodiscard]] bool running() const {
    const pid_t pid = pid_.load();
    if (pid == 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

 private:
  std::atomic<pid_t> pid_{0};
};

class StartFixture : public ::testing::Test, public StartEnvironment, public SupervisionFixture {
 protected:
  using milliseconds = std::chrono::milliseconds;
  static constexpr milliseconds kMonitorPoll{100};

  StartFixture() : SupervisionFixture(data_home) {
    std::filesystem::create_directories(data_home);
    std::filesystem::permissions(data_home, std::filesystem::perms::owner_all);
    resource_folder = []() -> vorn::Result<std::filesystem::path, std::string> { return resources(); };
    vorn::desktop::daemon::set_supervision_clock_for_tests(clock);
    vorn::desktop::daemon::observe_setup_runs(&setup_children);
    objects.manage<vorn::desktop::daemon::SessionRefreshTask>(session);
  }
  ~StartFixture() override {
    vorn::desktop::daemon::set_supervision_clock_for_tests(nullptr);
    vorn::desktop::daemon::observe_setup_runs(nullptr);
    vorn::desktop::daemon::set_spawn_fault_for_tests(std::nullopt);
    vorn::desktop::daemon::set_job_fault_for_tests(std::nullopt);
    vorn::desktop::daemon::set_daemon_dsn_for_tests(std::nullopt);
    auto state = supervisor->lock_state();
    if (state->child) {
      (void)state->child->process.kill();
      (void)state->child->process.wait();
    }
  }

  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempFolder>();
    payload_ = std::make_unique<PayloadFixture>(daemon_release_key(), VORN_DAEMON_TEST_PROGRAM, "0.3.21", resources());
    // An install folder that passes its protection check as it is.
    ::chmod(resources().c_str(), 0700);
  }
  static void TearDownTestSuite() {
    payload_.reset();
    folder_.reset();
  }
  [[nodiscard]] static std::filesystem::path resources() { return folder_->path() / "apps" / "vorn"; }
  [[nodiscard]] static const PayloadFixture& payload() { return *payload_; }

  // A plain scenario recording to the record file, with these further members.
  void scenario(const std::string& members = "") const {
    write_text(scenario_file, R"({"plain":true,"record":")" + record_file.string() + "\"" + members + "}");
  }
  // The member that holds the health check back until make_ready.
  [[nodiscard]] std::string health_after() const { return R"(,"health_after":")" + ready_file.string() + "\""; }
  void make_ready() const { write_text(ready_file, ""); }

  // Whether the tracked child listens on its port by now, or no child is tracked
  // and alive: the real-time start of a child never counts against its health
  // window.
  bool child_listening_or_gone() {
    if (!supervisor->child_alive()) return true;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  // Moves test time until `ended` is ready: a step whenever a wait other than the
  // monitor's polls (sleeps of `passive`) is pending (so time never moves while a
  // probe is under way), no set-up child runs and `may_advance` (by default:
  // child_listening_or_gone) allows it; `at` sees the test time passed before each
  // step.
  void drive(std::future<void>& ended, const std::function<void(milliseconds)>& at = {},
             const std::function<bool()>& may_advance = {}, milliseconds passive = kMonitorPoll) {
    const auto begin = clock->now();
    while (ended.wait_for(milliseconds(1)) != std::future_status::ready) {
      if (!clock->pending_except(passive, milliseconds(20))) continue;
      if (setup_children.running() || !(may_advance ? may_advance() : child_listening_or_gone())) continue;
      if (at) at(std::chrono::duration_cast<milliseconds>(clock->now() - begin));
      clock->advance_to_next();
    }
  }

  // One step of test time once a wait other than the monitor's polls is pending,
  // no set-up child runs and the child listens or is gone (waiting at most `limit`
  // of real time); false when that did not come.
  bool step(milliseconds limit = milliseconds(60'000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!clock->pending_except(kMonitorPoll, milliseconds(20))) continue;
      if (setup_children.running() || !child_listening_or_gone()) continue;
      clock->advance_to_next();
      return true;
    }
    return false;
  }

  // Supervisor::start alone, driven; its status.
  vorn::desktop::daemon::DaemonStatus start(const std::function<void(milliseconds)>& at = {},
                                            const std::function<bool()>& may_advance = {}) {
    auto out = std::make_shared<vorn::desktop::daemon::DaemonStatus>();
    auto ended = spawn(start_into(supervisor, app(), out));
    drive(ended, at, may_advance);
    return *out;
  }
  // The start task, driven.
  void start_task(const std::function<void(milliseconds)>& at = {}) {
    auto ended = spawn(vorn::desktop::daemon::start_daemon_then_sync(app()));
    drive(ended, at);
  }

  [[nodiscard]] std::uint32_t child_pid() {
    auto state = supervisor->lock_state();
    return state->child ? static_cast<std::uint32_t>(state->child->process.pid()) : 0;
  }
  [[nodiscard]] std::uint64_t generation() { return supervisor->lock_state()->spawn_generation; }

  // Every start of the daemon test program in the record file, in order.
  [[nodiscard]] std::vector<RecordedStart> recorded_starts() const {
    std::vector<RecordedStart> starts;
    const std::string text = read_text(record_file);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const auto line = vorn::json::parse_json_value(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
      const auto* args = line ? line->find("args") : nullptr;
      if (args == nullptr || !args->as_list()) continue;
      RecordedStart start;
      for (const auto& arg : *args->as_list()) start.args.push_back(arg.as_text() ? *arg.as_text() : "?");
      if (const auto* env = line->find("env"); env && env->as_object()) {
        for (const auto& [name, value] : *env->as_object()) {
          start.env[std::string(name)] = value.as_text() ? std::optional<std::string>(*value.as_text()) : std::nullopt;
        }
      }
      starts.push_back(std::move(start));
    }
    return starts;
  }

  // Whether `line` was logged; a failure lists the lines that were.
  [[nodiscard]] testing::AssertionResult logged(const std::string& line) const {
    const auto lines = log.lines();
    std::string seen;
    for (const auto& l : lines) {
      if (l == line) return testing::AssertionSuccess();
      seen += "\n  " + l;
    }
    return testing::AssertionFailure() << "not logged: " << line << "\nlogged:" << seen;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SetupChildren setup_children;
  std::shared_ptr<CountingSession> session = std::make_shared<CountingSession>();
  CapturedLog log;

 private:
  static boost::asio::awaitable<void> start_into(std::shared_ptr<vorn::desktop::daemon::Supervisor> s,
                                                 vorn::desktop::daemon::SupervisionApp a,
                                                 std::shared_ptr<vorn::desktop::daemon::DaemonStatus> out) {
    *out = co_await s->start(a);
  }

  static inline std::unique_ptr<TempFolder> folder_;
  static inline std::unique_ptr<PayloadFixture> payload_;
};
