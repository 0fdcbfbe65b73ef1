#pragma once

// The system's TCP table as its socket-diagnostics interface answers for it: one
// connection looked up by its two ends, and the listeners on one port. Each answer
// comes from a single request, so sockets opening and closing elsewhere neither
// hide a row nor show it twice. An answer that cannot be decoded fails with EBADMSG.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/tcp_socket.hpp"

namespace vorn::platform {

// One socket of the table. Addresses carry no flow information or scope id.
struct TcpSocketRow {
  SocketAddress local;
  SocketAddress remote;
  std::uint8_t state = 0;   // the system's numbering: 1 established ... 10 listen ... 12 new-syn-recv
  std::uint64_t inode = 0;  // 0 while no process holds the socket (not accepted yet)
};

// The socket whose ends are exactly `local` and `remote` (one family), or nullopt
// when the system has none.
[[nodiscard]] Result<std::optional<TcpSocketRow>, OsError> find_tcp_connection(const SocketAddress& local,
                                                                               const SocketAddress& remote);

// The listening sockets of `family` on `port`, whatever their address, in no
// order. Reading stops after `limit` + 1 rows: that many means there are more.
[[nodiscard]] Result<std::vector<TcpSocketRow>, OsError> find_tcp_listeners(TcpFamily family, std::uint16_t port,
                                                                            std::size_t limit);

}  // namespace vorn::platform
