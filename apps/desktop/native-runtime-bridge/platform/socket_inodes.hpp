#pragma once

// Which sockets a process holds: the inodes behind its open descriptors.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

// The inodes of the sockets among a process's open descriptors, in no order.
[[nodiscard]] Result<std::vector<std::uint64_t>, OsError> process_socket_inodes(pid_t pid);

struct SocketDescriptor {
  int fd = -1;
  std::uint64_t inode = 0;
};

// The same with the descriptor that holds each.
[[nodiscard]] Result<std::vector<SocketDescriptor>, OsError> process_socket_descriptors(pid_t pid);

// Whether the descriptor `fd` of the process `pid` holds the socket `inode` now; a
// descriptor that is not open is false.
[[nodiscard]] bool descriptor_holds_socket(pid_t pid, int fd, std::uint64_t inode);

}  // namespace vorn::platform
