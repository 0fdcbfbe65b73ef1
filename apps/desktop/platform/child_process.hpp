#pragma once

// A child process of this program, owned through a process handle (a pidfd) taken
// right after the spawn. A child cannot be reaped by anyone but its parent, so the
// handle names that one process until this owner reaps it, and nothing done
// through it can reach a later process that reuses the id.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {

class ChildProcess {
 public:
  // Takes the handle of `pid`, which must be a child of this process not reaped yet.
  [[nodiscard]] static Result<ChildProcess, OsError> adopt(pid_t pid);
  // Starts `program` with `args` (after the program's own name) in this process's
  // environment, standard input, output and error on the null device and no other
  // descriptor inherited.
  [[nodiscard]] static Result<ChildProcess, OsError> spawn_quiet(const std::string& program,
                                                                 const std::vector<std::string>& args);

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Whether the child has exited, asked without waiting and without reaping it.
  [[nodiscard]] Result<bool, OsError> exited() const;
  // A handle of its own on the same process (closing it leaves this owner's open).
  [[nodiscard]] Result<ScopedFd, OsError> duplicate_handle() const;
  // Kills the child (SIGKILL through the handle); a child that has exited already
  // but is not reaped yet counts as killed.
  [[nodiscard]] Result<void, OsError> kill() const;
  // Waits for the child's end and reaps it, once; later calls give the kept status
  // (the wait status of waitpid).
  [[nodiscard]] Result<int, OsError> wait();

 private:
  ChildProcess(ScopedFd handle, pid_t pid) : handle_(std::move(handle)), pid_(pid) {}

  ScopedFd handle_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

}  // namespace vorn::platform
