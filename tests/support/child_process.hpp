#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

// A program run as a child of the test: its standard output is read line by line
// through a pipe, its standard error goes to an artifact file for a person to read
// after a failure. The child inherits the test's environment with LSAN_OPTIONS
// pointing at a suppressions file (GTK and WebKit keep caches alive until the
// process ends) and with each extra "NAME=value" entry in place of the inherited
// one. A child still running when the object goes is killed and reaped, so no
// failed assertion leaves a window behind for the next test.
class ChildProcess {
 public:
  enum class StderrMode { truncate, append };

  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::filesystem::path& stderr_file,
               const std::string& suppressions, StderrMode stderr_mode = StderrMode::truncate,
               bool with_stdin = false) {
    int out[2];
    if (::pipe(out) != 0) return;
    int in[2] = {-1, -1};
    if (with_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
    std::error_code ec;
    std::filesystem::create_directories(stderr_file.parent_path(), ec);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (with_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    const int mode = stderr_mode == StderrMode::append ? O_APPEND : O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | mode, 0644);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      bool replaced = entry.starts_with("LSAN_OPTIONS=");
      for (const auto& extra : extra_env) {
        replaced = replaced || entry.starts_with(std::string_view(extra).substr(0, extra.find('=') + 1));
      }
      if (!replaced) env.emplace_back(entry);
    }
    env.push_back("LSAN_OPTIONS=suppressions=" + suppressions + ":print_suppressions=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());

    std::vector<std::string> all = args;
    all.insert(all.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
    if (with_stdin) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~ChildProcess() {
    // Once reaped, the pid may belong to another process: never signal it again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (in_ >= 0) ::close(in_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The next line that starts with prefix, skipping others; nullopt on time-out or
  // end of output. Every line read is kept in lines(). The default limit only ends a
  // wait that will never be met: a sanitized node that loads and hashes a payload
  // has taken over a minute on an oversubscribed machine.
  std::optional<std::string> wait_for(std::string_view prefix,
                                      std::chrono::milliseconds limit = std::chrono::seconds(150)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        lines_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (lines_.back().starts_with(prefix)) return lines_.back();
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads and drops the child's output until it ends; for a thread of its own, and
  // not mixed with wait_for.
  void discard_output() const {
    char chunk[4096];
    while (::read(fd_, chunk, sizeof chunk) > 0) {
    }
  }

  // Writes `line` and a line feed to the child's standard input (with_stdin only).
  bool send(const std::string& line) const {
    const std::string text = line + "\n";
    ::signal(SIGPIPE, SIG_IGN);  // a child that has gone fails the write instead
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Every line read so far.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

  // The wait status once the process has ended within limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  [[nodiscard]] bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Kills `program` with SIGKILL; true once `descendant` (a process it started) has
// ended as well, within a minute.
inline bool ends_with_its_program(const ChildProcess& program, pid_t descendant) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, descendant, 0));
  if (handle < 0) return false;
  program.signal(SIGKILL);
  pollfd ended{handle, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 60'000) == 1;  // readable once the process has ended
  ::close(handle);
  return gone;
}
