#pragma once

// TCP sockets as the loopback checks use them: addresses in one plain form, a
// non-blocking connect bounded by a time-out, the socket's own and peer address,
// its pending error and a look at its next byte that never blocks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {

enum class TcpFamily : std::uint8_t { ipv4, ipv6 };

// An IPv4 address and port, or an IPv6 address, port, flow information and scope
// id. IPv4 addresses use the first four bytes; ports are in host order.
struct SocketAddress {
  TcpFamily family = TcpFamily::ipv4;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t flow = 0;
  std::uint32_t scope = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The address as text: dotted decimal for IPv4, inet_ntop's form for IPv6.
[[nodiscard]] std::string address_host_text(const SocketAddress& address);

// A non-blocking TCP socket connected to `to` within `timeout`; ETIMEDOUT when
// the connection is not made in time.
[[nodiscard]] Result<ScopedFd, OsError> connect_tcp(const SocketAddress& to, std::chrono::milliseconds timeout);

// The error pending on the socket (0 for none).
[[nodiscard]] Result<int, OsError> socket_pending_error(int fd);

[[nodiscard]] Result<SocketAddress, OsError> socket_local_address(int fd);
[[nodiscard]] Result<SocketAddress, OsError> socket_remote_address(int fd);

enum class PeekResult : std::uint8_t { data, nothing_yet, closed, failed };

// Whether a byte waits, none yet, or the other end closed; the byte stays queued.
[[nodiscard]] PeekResult peek_byte(int fd);

// One send or receive call that never blocks: the number of bytes moved (0 from a
// receive: the other end closed). A socket with no room or nothing to give fails
// with the system's would-block code (EAGAIN); a send to a closed peer fails with
// EPIPE and raises no signal.
[[nodiscard]] Result<std::size_t, OsError> send_some(int fd, std::span<const unsigned char> bytes);
[[nodiscard]] Result<std::size_t, OsError> receive_some(int fd, std::span<unsigned char> into);

// Waits at most `most` for the socket to have bytes to give (`reading`) or room to
// take them, an error or a hang-up; returns as soon as one holds, or the time is up.
void wait_socket_ready(int fd, bool reading, std::chrono::milliseconds most);

}  // namespace vorn::platform
