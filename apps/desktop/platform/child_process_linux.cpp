/*
 * Starts, watches, kills and reaps one child process through a pidfd. A child comes in by its id
 * or is spawned here and then adopted the same way. The kept wait status ties the methods
 * together: once wait has filled it, exited, kill and further waits answer from it without asking
 * the kernel about a process that is gone.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

#include "platform/child_signals_linux.hpp"
#include "platform/process.hpp"

namespace vorn::platform {

Result<ChildProcess, OsError> ChildProcess::adopt(pid_t pid) {
  auto handle = open_process_handle(pid);
  if (!handle) return std::unexpected(handle.error());
  return ChildProcess(std::move(*handle), pid);
}

Result<ChildProcess, OsError> ChildProcess::spawn_quiet(const std::string& program,
                                                       const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(OsError{rc});
  // The first error stays in `rc` and skips the later steps, while the file actions are still
  // destroyed on the single way out.
  int rc = 0;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", flags, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // `texts` must be complete before pointers into it are taken, since a growing vector would move
  // the strings.
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // The child starts with no signal blocked and every disposition at its default,
  // whatever this program's threads block or ignore.
  const ChildSignalAttributes attributes;
  if (rc == 0) rc = attributes.error();
  pid_t pid = -1;
  // posix_spawn returns its error number and does not report through errno.
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(OsError{rc});
  auto child = adopt(pid);
  if (!child) {
    // Without its handle the child cannot be watched: it is ended and reaped here.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return child;
}

Result<bool, OsError> ChildProcess::exited() const {
  if (status_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by wait. With WNOHANG the call also succeeds while the
  // child runs, and si_pid then stays 0.
  while (::waitid(P_PIDFD, static_cast<id_t>(handle_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return info.si_pid != 0;
}

Result<ScopedFd, OsError> ChildProcess::duplicate_handle() const {
  const int fd = ::fcntl(handle_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return ScopedFd(fd);
}

Result<void, OsError> ChildProcess::kill() const {
  if (status_) return {};
  // ESRCH means that the process has already ended, which is the result asked for.
  if (::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_os_error());
}

Result<int, OsError> ChildProcess::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(handle_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  // waitid gives the bare exit code or signal number, so waitpid's form is rebuilt: exit code 3
  // becomes 3 * 256 = 768, and death by SIGKILL stays 9.
  status_ = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
  return *status_;
}

}  // namespace vorn::platform
