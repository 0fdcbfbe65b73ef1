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

}  // namespace vorn::platform
