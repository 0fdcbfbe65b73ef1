#pragma once

// The connection behind a GUI peer's permit: one loopback TCP connection between
// the daemon and the GUI peer, each end owned by its verified process as the TCP
// table showed when the permit was issued.

#include <atomic>
#include <cstdint>

#include "peer/peer_process.hpp"
#include "peer/tcp_owner.hpp"

namespace vorn::peer {

struct ConnectionCheck {
  SharedPeer daemon;
  SharedPeer gui;
  SocketAddress local;   // the daemon's end
  SocketAddress remote;  // the desktop's end
  std::uint32_t daemon_owner = 0;
  std::uint32_t gui_owner = 0;
  std::atomic<bool> failed{false};
};

// Both processes unchanged and both ends still theirs, within the earlier of
// `deadline` and 3 seconds from now. A failure marks the check failed for good.
[[nodiscard]] PeerResult<> verify_connection(ConnectionCheck& check, Deadline deadline);

}  // namespace vorn::peer
