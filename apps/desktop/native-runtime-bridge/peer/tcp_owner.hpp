#pragma once

// The owners of TCP listeners and connections as the system's TCP table shows
// them, and the checks that a peer process is the unique owner of its listener and
// of its end of a connection.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "peer/peer_process.hpp"
#include "platform/tcp_diag.hpp"

namespace vorn::peer {

using platform::SocketAddress;

// All address bytes zero: 0.0.0.0 or ::.
[[nodiscard]] bool unspecified(const SocketAddress& a);

[[nodiscard]] SocketAddress ipv4_address(std::array<std::uint8_t, 4> bytes, std::uint16_t port);

inline constexpr std::uint32_t kTcpListen = 2;
inline constexpr std::uint32_t kTcpEstablished = 5;

struct TcpOwnerRow {
  SocketAddress local;
  SocketAddress remote;
  std::uint32_t state = 0;  // the MIB numbering: 1 to 12
  std::uint32_t pid = 0;    // the expected process's id when it holds the socket, else 0
  std::uint64_t inode = 0;
};

inline constexpr std::size_t kTcpTableRows = 65536;

// The rows of sockets the table lists, no owner marked yet. Sockets no process
// holds yet (inode 0: a connection waiting to be accepted) are left out; more than
// kTcpTableRows sockets, or a state out of the system's numbering, is `Malformed`.
[[nodiscard]] PeerResult<std::vector<TcpOwnerRow>> owner_rows(std::span<const platform::TcpSocketRow> sockets);

// The owner of one connection end as the table shows it: the owning process's id
// and the socket's inode. Compared whole on every later check.
struct OwnerSnapshot {
  std::uint32_t pid = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const OwnerSnapshot&, const OwnerSnapshot&) = default;
};

// nullopt: the table does not show the connection yet; else its owner.
using SocketOwner = std::optional<OwnerSnapshot>;

[[nodiscard]] PeerResult<SocketOwner> find_connection_owner(const std::vector<TcpOwnerRow>& rows,
                                                            std::uint32_t expected, const SocketAddress& local,
                                                            const SocketAddress& remote);

// A connection this process opened to the peer's listener at `listener` from `other`.
[[nodiscard]] PeerResult<SocketOwner> verify_socket_owner(const PeerProcess& peer, const SocketAddress& listener,
                                                          const SocketAddress& other, Deadline deadline);

// An established connection whose end at `peer_address` must be the peer's.
[[nodiscard]] PeerResult<SocketOwner> check_socket(const PeerProcess& peer, const SocketAddress& peer_address,
                                                   const SocketAddress& other, Deadline deadline);

// The peer is the unique process listening on `listener`.
[[nodiscard]] PeerResult<> socket_owner_matches(const PeerProcess& peer, const SocketAddress& listener,
                                                Deadline deadline);

}  // namespace vorn::peer
