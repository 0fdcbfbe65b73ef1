/*
 * Forks and execs a daemon child with piped output and learns over a separate pipe whether the
 * exec worked. spawn_daemon queues the work to a single permanent thread and blocks until it is
 * done. That thread prepares arguments, environment and descriptors, forks, and reads reports
 * until the pipe closes. The child resets its inherited signal state, ties its life to the spawner
 * and execs. A failed exec fails the spawn, while a failed tie is returned beside the running
 * process.
 */
#include "daemon/spawner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn::desktop::daemon {
namespace {

// What the child writes to the report pipe: which step failed and its errno.
enum ReportStep : int { kJobStep = 1, kExecStep = 2 };
// Sent as raw bytes between two copies of the same program, so no encoding is needed. It is far
// smaller than PIPE_BUF, so each write arrives whole.
struct Report {
  int step;
  int error;
};

#ifdef VORN_TEST_HOOKS
std::atomic<int> spawn_fault{0};
std::atomic<int> job_fault{0};
#endif

// The one thread that forks every daemon child; it lives as long as the process.
class SpawnerThread {
 public:
  static SpawnerThread& get() {
    static SpawnerThread* thread = new SpawnerThread();  // never ended: its children die with it
    return *thread;
  }

  // Runs `work` on the spawner thread and blocks for its result; an exception thrown by it is
  // rethrown here. Calling this from the spawner thread itself would deadlock, since that thread
  // alone serves the queue.
  template <class F>
  auto run(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    {
      const std::scoped_lock lock(mutex_);
      // The queue refers to the task in this frame, because std::function needs a copyable
      // callable and a packaged_task can only be moved. The blocking get() below keeps the frame
      // in place meanwhile.
      queue_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  SpawnerThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return !queue_.empty(); });
          next = std::move(queue_.front());
          queue_.pop_front();
        }
        // Runs with the mutex released, so other callers can queue work during a slow spawn.
        next();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

void write_report(int fd, ReportStep step, int error) {
  const Report report{step, error};
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// After fork: only async-signal-safe calls from here to exec.
[[noreturn]] void run_child(pid_t spawner, int null_fd, int out_fd, int err_fd, int report_fd, const char* program,
                            char* const* argv, char* const* envp, int injected_job_error) {
  // The copies made by dup2 do not inherit close-on-exec, so they survive the exec while the
  // originals close. A failure here is reported as an exec failure, as the daemon cannot run
  // without its streams.
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
    write_report(report_fd, kExecStep, errno);
    ::_exit(127);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  // Exec resets caught signals but keeps ignored ones ignored, so each is set to its default
  // explicitly. SIGKILL and SIGSTOP cannot be changed, and the result for the rest is not checked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  // The blocked-signal mask also survives exec and would leave the daemon deaf to signals blocked
  // in the forking thread.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (injected_job_error != 0) {
    // Reported without exiting: the child goes on to exec, and the parent hands this errno out as
    // `job_error`.
    write_report(report_fd, kJobStep, injected_job_error);
  } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    write_report(report_fd, kJobStep, errno);
  } else if (::getppid() != spawner) {
    ::_exit(127);  // the spawner went before the signal was set
  }
  // Everything but the three standard streams closes on exec; the report pipe too.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  // Reached only when execve failed, since a successful one does not return.
  write_report(report_fd, kExecStep, errno);
  ::_exit(127);
}

std::vector<std::string> child_environment(const EnvironmentEntries& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : added) {
      // The '=' must follow the name directly: an added PORT replaces "PORT=1" but leaves
      // "PORTAL=1" in place.
      replaced = replaced || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  return entries;
}

Result<SpawnedDaemon, platform::OsError> spawn_on_this_thread(const DaemonCommand& command, int injected_job_error) {
  // Arguments and environment are built in full before the fork, because the child of a
  // multithreaded program must not allocate. The pointer arrays refer into these strings, so
  // neither vector may change once they are filled.
  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = child_environment(command.environment);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  platform::ScopedFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) return std::unexpected(platform::last_os_error());
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  std::array<int, 2> report{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::unexpected(platform::last_os_error());
  platform::ScopedFd out_read(out[0]);
  platform::ScopedFd out_write(out[1]);
  if (::pipe2(err.data(), O_CLOEXEC) != 0) return std::unexpected(platform::last_os_error());
  platform::ScopedFd err_read(err[0]);
  platform::ScopedFd err_write(err[1]);
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return std::unexpected(platform::last_os_error());
  platform::ScopedFd report_read(report[0]);
  platform::ScopedFd report_write(report[1]);

  // Taken before the fork so the child can compare it with its parent's id and notice that the
  // spawner has already gone.
  const pid_t spawner = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(platform::last_os_error());
  if (pid == 0) {
    run_child(spawner, null_fd.get(), out_write.get(), err_write.get(), report_write.get(), args[0].c_str(),
              argv.data(), envp.data(), injected_job_error);
  }
  // The parent's write ends must close here. An open report end would keep the loop below from
  // ever seeing end of stream, and open output ends would hide the daemon's end from whoever reads
  // its pipes.
  out_write = platform::ScopedFd();
  err_write = platform::ScopedFd();
  report_write = platform::ScopedFd();

  std::optional<platform::OsError> job_error;
  std::optional<platform::OsError> exec_error;
  Report got{};
  for (;;) {
    const ssize_t n = ::read(report_read.get(), &got, sizeof got);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof got)) break;  // end of stream: the exec succeeded
    // Two records can arrive: a failed tie to the parent, then a failed exec. With only the first,
    // the spawn still succeeds.
    if (got.step == kJobStep) job_error = platform::OsError{got.error};
    if (got.step == kExecStep) exec_error = platform::OsError{got.error};
  }
  auto process = platform::ChildProcess::adopt(pid);
  // A child that could not exec or be adopted is killed and reaped here, so neither a zombie nor
  // an untracked daemon stays behind. The exec error takes precedence in the result.
  if (exec_error || !process) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(exec_error ? *exec_error : process.error());
  }
  return SpawnedDaemon{std::move(*process), std::move(out_read), std::move(err_read), job_error};
}

}  // namespace

Result<SpawnedDaemon, platform::OsError> spawn_daemon(const DaemonCommand& command) {
  int injected_job_error = 0;
#ifdef VORN_TEST_HOOKS
  if (const int fault = spawn_fault.load(); fault != 0) return std::unexpected(platform::OsError{fault});
  injected_job_error = job_fault.load();
#endif
  // Capturing by reference works because run() returns only after the work has finished.
  return SpawnerThread::get().run([&] { return spawn_on_this_thread(command, injected_job_error); });
}

#ifdef VORN_TEST_HOOKS
void set_spawn_fault_for_tests(std::optional<int> error) { spawn_fault = error.value_or(0); }
void set_job_fault_for_tests(std::optional<int> error) { job_fault = error.value_or(0); }
#endif

}  // namespace vorn::desktop::daemon
