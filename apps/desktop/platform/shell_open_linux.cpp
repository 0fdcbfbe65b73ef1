/*
 * Starts `xdg-open` for one target with posix_spawnp and returns as soon as the child exists. File
 * actions and signal attributes are prepared first, and an error in either ends the call before
 * anything is started. A detached thread then collects the child's exit.
 */
#include "platform/shell_open.hpp"

#include "platform/child_signals_linux.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vorn::platform {
namespace {

// Owns the file actions of one spawn and destroys them only if their initialization succeeded;
// check `ok()` before using `get()`.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

vorn::Result<void, std::string> shell_open(const std::string& target) {
  SpawnActions actions;
  if (!actions.ok()) return vorn::fail(OsError{ENOMEM}.message());
  int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) return vorn::fail(OsError{rc}.message());

  char program[] = "xdg-open";
  // argv takes pointers to mutable characters, so the target is copied instead of casting away its
  // const.
  std::string argument = target;
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid = -1;
  // The opener starts with no signal blocked or ignored, whatever the calling thread holds.
  const ChildSignalAttributes attributes;
  rc = attributes.error();
  if (rc == 0) rc = posix_spawnp(&pid, program, actions.get(), attributes.get(), argv, environ);
  if (rc != 0) return vorn::fail(OsError{rc}.message());

  // Without a wait the finished child would remain a zombie. The thread captures just the pid, by
  // value, because it outlives this call; the exit status is dropped.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vorn::platform
