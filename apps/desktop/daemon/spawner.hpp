#pragma once

// The spawn of a daemon child. Every spawn runs on one long-lived thread, since the
// child's death signal (SIGKILL when its parent goes) follows the thread that
// forked it. The child sets that signal before exec, checks that its parent is
// still the spawner and reports a failure of that step over a close-on-exec pipe.

#include <optional>

#include "common/result.hpp"
#include "daemon/daemon_command.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::desktop::daemon {

struct SpawnedDaemon {
  platform::ChildProcess process;
  platform::ScopedFd stdout_pipe;
  platform::ScopedFd stderr_pipe;
  // Why the child could not be tied to this program's life; it runs all the same.
  std::optional<platform::OsError> job_error;
};

// Standard input on the null device, standard output and error on pipes, no other
// descriptor inherited, the signal mask empty and every disposition at its default.
[[nodiscard]] Result<SpawnedDaemon, platform::OsError> spawn_daemon(const DaemonCommand& command);

#ifdef VORN_TEST_HOOKS
// Makes every following spawn fail with this errno before anything is started.
void set_spawn_fault_for_tests(std::optional<int> error);
// Makes every following child skip the death-signal step and report this errno.
void set_job_fault_for_tests(std::optional<int> error);
#endif

}  // namespace vorn::desktop::daemon
