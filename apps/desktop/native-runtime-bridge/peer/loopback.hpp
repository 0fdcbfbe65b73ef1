#pragma once

// Loopback TCP connections bound to verified processes: the address must be this
// machine's own loopback, the peer the unique listener there and the owner of its
// end of the connection, and all of it is checked again before every use. Every
// check is bounded by 3 seconds, whatever deadline its caller gives.
//
// Failed flags only go from clear to set: a stream or connection check that failed
// once answers `Mismatch` at once, a marked peer `Changed`. Nothing is repaired; a
// caller that wants to go on opens a new one.

#include <atomic>
#include <cstdint>

#include "peer/peer_process.hpp"
#include "peer/tcp_owner.hpp"
#include "platform/scoped_fd.hpp"
#include "records/instance.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::peer {

// 127.0.0.1, or ::1 with flow information and scope id 0; a port that is not 0.
// No other 127.x address, no IPv4-mapped address, no wildcard.
[[nodiscard]] bool is_accepted_loopback(const SocketAddress& address);

// The two ends of one connection: both accepted, of one family, and not identical.
struct LoopbackPair {
  SocketAddress local;
  SocketAddress remote;
  friend bool operator==(const LoopbackPair&, const LoopbackPair&) = default;
};

[[nodiscard]] PeerResult<LoopbackPair> check_loopback_pair(const SocketAddress& local, const SocketAddress& remote);

// The socket address of a loopback endpoint: the host exactly "127.0.0.1" or
// "::1" and a port other than 0, else PermissionDenied "runtime unavailable".
[[nodiscard]] runtime::IoResult<SocketAddress> loopback_socket_address(const records::Endpoint& endpoint);

// The peer is still itself and the unique listener at `address`. An address that
// is not accepted is `Invalid`; an owner that does not match is returned without
// marking the peer; a failed verification of the peer marks it.
[[nodiscard]] PeerResult<> verify_loopback_owner(PeerHolder& holder, const SocketAddress& address);

// One connected, non-blocking socket to a verified peer's listener. Used by one
// thread at a time; the socket closes with the stream.
struct LoopbackStream {
  LoopbackPair pair;  // as recorded at connect time; `remote` is the peer's listener
  platform::ScopedFd socket;
  SharedPeer peer;
  OwnerSnapshot owner;  // of the peer's end
  std::atomic<bool> failed{false};

  LoopbackStream() = default;  // no socket: every check fails
  LoopbackStream(LoopbackPair ends, platform::ScopedFd fd, SharedPeer holder, OwnerSnapshot snapshot)
      : pair(ends), socket(std::move(fd)), peer(std::move(holder)), owner(snapshot) {}
  LoopbackStream(LoopbackStream&& other) noexcept;
  LoopbackStream& operator=(LoopbackStream&& other) noexcept;
};

// A verified stream to the peer's listener at `target`, within the earlier of
// `deadline` and now plus 3 seconds; the socket is closed on every failure.
[[nodiscard]] PeerResult<LoopbackStream> connect_runtime_endpoint(const SharedPeer& holder,
                                                                  const SocketAddress& target, Deadline deadline);

// Before each use of the stream: the peer unchanged, no pending error, the same
// ends, not closed by the peer (unread bytes are fine), and the peer's end still
// owned as recorded. A failure marks the stream; a failed verification of the
// peer also marks the peer.
[[nodiscard]] PeerResult<> verify_runtime_stream(LoopbackStream& stream, Deadline deadline);
[[nodiscard]] PeerResult<> verify_runtime_stream_now(LoopbackStream& stream);

// A connection between two verified processes, as the daemon's end sees it: the
// record behind a GUI peer's permit, with the owners found when it was granted.
struct ConnectionCheck {
  SharedPeer daemon;
  SharedPeer gui;
  LoopbackPair ends;  // local = the daemon's end, remote = the desktop's end
  OwnerSnapshot daemon_owner;
  OwnerSnapshot desktop_owner;
  std::atomic<bool> failed{false};

  ConnectionCheck(SharedPeer daemon_process, SharedPeer gui_process, LoopbackPair daemon_view,
                  OwnerSnapshot daemon_end, OwnerSnapshot desktop_end)
      : daemon(std::move(daemon_process)),
        gui(std::move(gui_process)),
        ends(daemon_view),
        daemon_owner(daemon_end),
        desktop_owner(desktop_end) {}
};

// Both processes unchanged and each still the recorded owner of its end, within
// the earlier of `deadline` and now plus 3 seconds. A failed process check marks
// that process; any failure marks the check.
[[nodiscard]] PeerResult<> verify_connection(ConnectionCheck& check, Deadline deadline);

}  // namespace vorn::peer
