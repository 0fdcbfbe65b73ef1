#pragma once

// Loopback TCP connections to a verified peer: the address must be this machine's
// own loopback, the peer the unique listener there and the owner of its end of the
// connection, and all of it is checked again before every use of the stream.

#include <cstdint>

#include "peer/peer_process.hpp"
#include "peer/tcp_owner.hpp"
#include "platform/scoped_fd.hpp"
#include "records/instance.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::peer {

// 127.0.0.1, or ::1 with flow information and scope id 0; a port that is not 0.
[[nodiscard]] bool is_usable_loopback(const SocketAddress& address);

// The socket address of a loopback endpoint: the host exactly "127.0.0.1" or
// "::1" and a port other than 0, else PermissionDenied "runtime unavailable".
[[nodiscard]] runtime::IoResult<SocketAddress> loopback_socket_address(const records::Endpoint& endpoint);

// The peer is still itself and the unique listener at `address` (not loopback:
// `BadInput`, the holder untouched). Any later failure marks the holder failed.
[[nodiscard]] PeerResult<> verify_loopback_owner(PeerHolder& holder, const SocketAddress& address);

struct RuntimeStream {
  SocketAddress remote;
  SocketAddress local;
  platform::ScopedFd socket;  // non-blocking
  SharedPeer peer;
  std::uint32_t peer_pid = 0;
  std::uint32_t owner_pid = 0;
  bool failed = false;  // once set, every check of the stream fails at once
};

// A verified stream to the peer's listener at `address`, within the earlier of
// `deadline` and 3 seconds from now.
[[nodiscard]] PeerResult<RuntimeStream> connect_runtime_endpoint(const SharedPeer& holder,
                                                                 const SocketAddress& address, Deadline deadline);

// The stream is still open, the same connection, and the peer's end still the
// peer's. A failure marks the stream failed, and one of the peer also the holder.
[[nodiscard]] PeerResult<> open_runtime_stream_until(RuntimeStream& stream, Deadline deadline);
[[nodiscard]] PeerResult<> open_runtime_stream(RuntimeStream& stream);

}  // namespace vorn::peer
