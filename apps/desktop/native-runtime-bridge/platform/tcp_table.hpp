#pragma once

// The system's TCP table and which sockets a process holds: the raw facts the
// owner checks read. The table's text is /proc/net/tcp or /proc/net/tcp6.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/tcp_socket.hpp"

namespace vorn::platform {

// The table of one family as the system prints it, header line included.
[[nodiscard]] Result<std::string, OsError> read_tcp_table_text(TcpFamily family);

// The inodes of the sockets among a process's open descriptors, in no order.
[[nodiscard]] Result<std::vector<std::uint64_t>, OsError> process_socket_inodes(pid_t pid);

}  // namespace vorn::platform
