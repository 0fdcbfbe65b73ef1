#include "platform/child_process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

namespace vorn::platform {

Result<ChildProcess, OsError> ChildProcess::adopt(pid_t pid) {
  auto handle = open_process_handle(pid);
  if (!handle) return std::unexpected(handle.error());
  return ChildProcess(std::move(*handle), pid);
}

Result<bool, OsError> ChildProcess::exited() const {
  if (status_) return true;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(handle_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return info.si_pid != 0;
}

Result<void, OsError> ChildProcess::kill() const {
  if (status_) return {};
  if (::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_os_error());
}

Result<int, OsError> ChildProcess::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(handle_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  status_ = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
  return *status_;
}

}  // namespace vorn::platform
