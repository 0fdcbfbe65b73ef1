#pragma once

// Other processes and this one, as the system shows them: the boot and start
// identity, a handle that stays bound to one process (a pidfd on Linux), the user
// ids a process runs with, and the file of its executable image.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {

// The identity of the running system's boot: 36 characters.
[[nodiscard]] Result<std::string, OsError> boot_id();

// A process's start time in clock ticks since boot, as decimal text (field 22 of
// its stat record, counted after the command name's last ')').
[[nodiscard]] Result<std::string, OsError> process_start_ticks(pid_t pid);

// The arguments this process was started with, the program path first, each as
// the bytes it was given.
[[nodiscard]] Result<std::vector<std::string>, OsError> current_process_arguments();

// A handle bound to the process `pid` for good: a later process with the same id
// is never reached through it.
[[nodiscard]] Result<ScopedFd, OsError> open_process_handle(pid_t pid);

// Whether the process of the handle has exited, asked without waiting; an error
// when the system cannot tell.
[[nodiscard]] Result<bool, OsError> process_handle_ended(int handle);

// Whether the process of the handle still runs (has not exited).
[[nodiscard]] bool process_handle_running(int handle);

// The process id the handle is bound to.
[[nodiscard]] Result<pid_t, OsError> process_handle_pid(int handle);

// The real, effective, saved and file-system user ids of a running process.
[[nodiscard]] Result<std::array<std::uint32_t, 4>, OsError> process_user_ids(pid_t pid);

// Records the system keeps about a process, held open: each read gives the answer
// of that moment, and the record of a process that has exited answers no more, even
// once its id belongs to another process. `name` is "stat" or "status".
[[nodiscard]] Result<ScopedFd, OsError> open_process_record(pid_t pid, std::string_view name);
// The descriptor record of a process handle of this process.
[[nodiscard]] Result<ScopedFd, OsError> open_handle_record(int handle);
// process_start_ticks, process_user_ids and process_handle_pid read from such records.
[[nodiscard]] Result<std::string, OsError> process_start_ticks_of(int stat_record);
[[nodiscard]] Result<std::array<std::uint32_t, 4>, OsError> process_user_ids_of(int status_record);
[[nodiscard]] Result<pid_t, OsError> process_handle_pid_of(int handle_record);

// What this process runs as: the real, effective, saved and file-system user and
// group ids, the supplementary groups, and the effective and permitted capability
// sets (bit N for capability N).
struct ProcessCredentials {
  std::array<std::uint32_t, 4> uids{};
  std::array<std::uint32_t, 4> gids{};
  std::vector<std::uint32_t> groups;
  std::uint64_t effective_capabilities = 0;
  std::uint64_t permitted_capabilities = 0;
};
[[nodiscard]] Result<ProcessCredentials, OsError> current_process_credentials();

// The path of a process's executable image as the system reports it (ending in
// " (deleted)" once the file is gone).
[[nodiscard]] Result<std::string, OsError> process_image_path(pid_t pid);

// The device and inode of the file a process's executable image was loaded from.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};
[[nodiscard]] Result<FileKey, OsError> process_image_file(pid_t pid);

// The device and inode of an open file (a path handle included).
[[nodiscard]] Result<FileKey, OsError> file_key(int fd);

}  // namespace vorn::platform
