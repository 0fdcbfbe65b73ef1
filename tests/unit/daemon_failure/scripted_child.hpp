#pragma once

// The daemon test program in plain mode, spawned by the test as the spawn would
// spawn the daemon, recorded as the supervisor's tracked child; a reader thread of
// the test's own carries its standard error into the capture line by line and
// signals the end of the stream, as the output reader does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/child_output.hpp"
#include "daemon/supervisor.hpp"
#include "loopback_http.hpp"
#include "spawn_program.hpp"
#include "temp_folder.hpp"

class ScriptedChild {
 public:
  // `scenario` holds the scenario's members besides "plain".
  explicit ScriptedChild(const std::string& scenario) {
    const auto file = folder_.path() / "scenario.json";
    write_text(file, R"({"plain":true,)" + scenario + "}");
    const std::uint16_t port = free_loopback_port();
    base_url_ = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args{VORN_DAEMON_TEST_PROGRAM, "--home", (folder_.path() / "home").string(),
                                  "--port", std::to_string(port), "--host", "127.0.0.1", "--quiet"};
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_ = spawn_program(args, {"VORND_TEST_SCENARIO=" + file.string(), "ASAN_OPTIONS=detect_leaks=0"}, &actions);
    const bool spawned = pid_ > 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (!spawned) {
      ::close(err[0]);
      return;
    }
    reader_ = std::thread([fd = err[0], capture = capture_, completion = completion_] {
      std::string pending;
      char buffer[8192];
      ssize_t got = 0;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          std::string line = pending.substr(0, end);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          pending.erase(0, end + 1);
          (void)capture->replace(std::move(line));
        }
      }
      ::close(fd);
      completion->signal();
    });
  }
  ~ScriptedChild() {
    if (pid_ > 0 && !recorded_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ScriptedChild(const ScriptedChild&) = delete;
  ScriptedChild& operator=(const ScriptedChild&) = delete;

  [[nodiscard]] bool spawned() const { return pid_ > 0; }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  [[nodiscard]] const std::shared_ptr<vorn::desktop::daemon::StderrCapture>& capture() const { return capture_; }
  [[nodiscard]] const std::shared_ptr<vorn::desktop::daemon::ReaderCompletion>& completion() const {
    return completion_;
  }

  // Records the child as the supervisor's tracked child, one spawn generation on,
  // and gives that generation. The supervisor owns (and reaps) it from now on.
  std::uint64_t record_in(vorn::desktop::daemon::Supervisor& supervisor) {
    auto child = vorn::platform::ChildProcess::adopt(pid_);
    if (!child) return 0;
    recorded_ = true;
    auto state = supervisor.lock_state();
    state->child = vorn::desktop::daemon::TrackedChild{std::move(*child), base_url_};
    return ++state->spawn_generation;
  }

  // Kills and reaps the child while the supervisor still tracks it, and releases it.
  static void end_tracked(vorn::desktop::daemon::Supervisor& supervisor) {
    auto state = supervisor.lock_state();
    if (!state->child) return;
    (void)state->child->process.kill();
    (void)state->child->process.wait();
    state->child.reset();
  }

 private:
  TempFolder folder_;
  std::string base_url_;
  pid_t pid_ = -1;
  bool recorded_ = false;
  std::shared_ptr<vorn::desktop::daemon::StderrCapture> capture_ =
      std::make_shared<vorn::desktop::daemon::StderrCapture>();
  std::shared_ptr<vorn::desktop::daemon::ReaderCompletion> completion_ =
      std::make_shared<vorn::desktop::daemon::ReaderCompletion>();
  std::thread reader_;
};
