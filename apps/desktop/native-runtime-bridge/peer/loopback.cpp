/*
 * Opens TCP connections to a listener on this machine's loopback and keeps proving that the far
 * end belongs to an already identified process. A connect runs from the address rules through the
 * socket and its owner lookup to the same check that guards later uses. Process verification
 * brackets the socket and table lookups, so their answers count only if the process held from
 * start to end. Streams and connection checks carry a failed flag of their own, on top of the one
 * in the peer they share.
 */
#include "peer/loopback.hpp"

#include <algorithm>

#include "platform/tcp_socket.hpp"

namespace vorn::peer {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<PeerCheck> fail_with(PeerCheck e) { return std::unexpected(e); }

// Runs `check`; a failure sets `flag` for good.
template <typename T, typename F>
PeerResult<T> marking(std::atomic<bool>& flag, F&& check) {
  // The kind of failure makes no difference: an expired deadline sets the flag too, so one call
  // with too little time left ends the stream or connection check for good.
  PeerResult<T> result = check();
  if (!result) flag.store(true);
  return result;
}

// Reads both ends from the socket at each call instead of relying on recorded ones. Ends that
// break the pair rules come back as `Invalid`, a failed query as `Io`.
PeerResult<LoopbackPair> socket_ends(int fd) {
  auto local = platform::socket_local_address(fd);
  auto remote = platform::socket_remote_address(fd);
  if (!local || !remote) return fail_with(PeerCheck::Io);
  return check_loopback_pair(*local, *remote);
}

// The owner of the peer's end of `pair` now; not listed is `Mismatch`.
PeerResult<> owned_as_recorded(const PeerProcess& peer, const LoopbackPair& pair, const OwnerSnapshot& recorded,
                               Deadline deadline) {
  const auto owner = VORN_TRY(verify_socket_owner(peer, pair.remote, pair.local, deadline));
  // An empty lookup result differs from any snapshot, so an unlisted connection and a new owner
  // share this exit.
  if (owner != recorded) return fail_with(PeerCheck::Mismatch);
  return {};
}

PeerResult<> check_stream(LoopbackStream& stream, Deadline deadline) {
  // A stream that was default-built or moved from has no peer and stops here, before the pointer
  // is used.
  if (stream.failed.load() || !stream.peer) return fail_with(PeerCheck::Mismatch);
  auto& holder = *stream.peer;
  VORN_TRY_VOID(holder.verify(deadline));
  const auto pending = platform::socket_pending_error(stream.socket.get());
  if (!pending) return fail_with(PeerCheck::Io);
  if (*pending != 0) return fail_with(PeerCheck::Mismatch);
  if (VORN_TRY(socket_ends(stream.socket.get())) != stream.pair) return fail_with(PeerCheck::Mismatch);
  const auto peek = platform::peek_byte(stream.socket.get());
  if (peek == platform::PeekResult::closed || peek == platform::PeekResult::failed) {
    return fail_with(PeerCheck::Mismatch);
  }
  VORN_TRY_VOID(owned_as_recorded(holder.peer, stream.pair, stream.owner, deadline));
  // The process could have exited during the lookups above; this second pass shows that it held
  // through them.
  VORN_TRY_VOID(holder.verify(deadline));
  return check_deadline(deadline);
}

PeerResult<> check_connection(ConnectionCheck& check, Deadline deadline) {
  if (check.failed.load()) return fail_with(PeerCheck::Mismatch);
  VORN_TRY_VOID(check.daemon->verify(deadline));
  VORN_TRY_VOID(check.gui->verify(deadline));
  // The pair is turned round because `owned_as_recorded` looks up the owner of the `remote` side,
  // which here must be the daemon's own end, `ends.local`.
  VORN_TRY_VOID(owned_as_recorded(check.daemon->peer, {check.ends.remote, check.ends.local}, check.daemon_owner,
                                  deadline));
  const auto desktop = VORN_TRY(peer::check_socket(check.gui->peer, check.ends.remote, check.ends.local, deadline));
  if (desktop != check.desktop_owner) return fail_with(PeerCheck::Mismatch);
  VORN_TRY_VOID(check.daemon->verify(deadline));
  VORN_TRY_VOID(check.gui->verify(deadline));
  return check_deadline(deadline);
}

// Until the table lists the connection with the peer as owner of its end.
PeerResult<OwnerSnapshot> wait_for_owner(const PeerProcess& peer, const LoopbackPair& pair, Deadline deadline) {
  for (;;) {
    VORN_TRY_VOID(check_deadline(deadline));
    // Only an empty answer is retried; an error from the lookup leaves the loop at once.
    const auto owner = VORN_TRY(verify_socket_owner(peer, pair.remote, pair.local, deadline));
    if (owner) return *owner;
    VORN_TRY_VOID(wait_before_retry(deadline));
  }
}

}  // namespace

// An atomic can't be moved, so the flag's value is copied: a failed stream stays failed in its new
// place.
LoopbackStream::LoopbackStream(LoopbackStream&& other) noexcept
    : pair(other.pair),
      socket(std::move(other.socket)),
      peer(std::move(other.peer)),
      owner(other.owner),
      failed(other.failed.load()) {}

LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
  pair = other.pair;
  socket = std::move(other.socket);
  peer = std::move(other.peer);
  owner = other.owner;
  failed.store(other.failed.load());
  return *this;
}

bool is_accepted_loopback(const SocketAddress& a) {
  if (a.port == 0) return false;
  if (a.family == platform::TcpFamily::ipv4) {
    return a.address[0] == 127 && a.address[1] == 0 && a.address[2] == 0 && a.address[3] == 1 &&
           std::all_of(a.address.begin() + 4, a.address.end(), [](std::uint8_t b) { return b == 0; });
  }
  return a.flow == 0 && a.scope == 0 && a.address[15] == 1 &&
         std::all_of(a.address.begin(), a.address.end() - 1, [](std::uint8_t b) { return b == 0; });
}

PeerResult<LoopbackPair> check_loopback_pair(const SocketAddress& local, const SocketAddress& remote) {
  if (!is_accepted_loopback(local) || !is_accepted_loopback(remote) || local.family != remote.family ||
      local == remote) {
    return fail_with(PeerCheck::Invalid);
  }
  return LoopbackPair{local, remote};
}

runtime::IoResult<SocketAddress> loopback_socket_address(const records::Endpoint& endpoint) {
  SocketAddress address;
  address.port = endpoint.port;
  // Compared as text, so "localhost" is refused without a name lookup. An unknown host sets the
  // port to 0 and so shares the exit for a missing port.
  if (endpoint.host == "127.0.0.1") {
    address.address = {127, 0, 0, 1};
  } else if (endpoint.host == "::1") {
    address.family = platform::TcpFamily::ipv6;
    address.address[15] = 1;
  } else {
    address.port = 0;
  }
  if (address.port == 0) {
    return std::unexpected(runtime::runtime_unavailable_error());
  }
  return address;
}

PeerResult<> verify_loopback_owner(PeerHolder& holder, const SocketAddress& address) {
  if (!is_accepted_loopback(address)) return fail_with(PeerCheck::Invalid);
  const auto deadline = check_window_deadline();
  VORN_TRY_VOID(holder.verify(deadline));
  VORN_TRY_VOID(socket_owner_matches(holder.peer, address, deadline));
  return holder.verify(deadline);
}

PeerResult<LoopbackStream> connect_runtime_endpoint(const SharedPeer& holder, const SocketAddress& target,
                                                    Deadline deadline) {
  if (!is_accepted_loopback(target)) return fail_with(PeerCheck::Invalid);
  const auto until = bounded_deadline(deadline);
  // Tested before `holder->verify`, which would mark the shared peer as failed if the deadline had
  // already passed.
  VORN_TRY_VOID(check_deadline(until));
  VORN_TRY_VOID(holder->verify(until));

  VORN_TRY_VOID(check_deadline(until));
  // Rounded up so that a last 0.4 ms is passed on as 1 ms and not as 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  auto socket = platform::connect_tcp(target, left);
  if (!socket) return fail_with(PeerCheck::Io);
  const auto pair = VORN_TRY(socket_ends(socket->get()));
  if (pair.remote != target) return fail_with(PeerCheck::Mismatch);
  const auto owner = VORN_TRY(wait_for_owner(holder->peer, pair, until));

  LoopbackStream stream(pair, std::move(*socket), holder, owner);
  // The new stream must pass the same check as every later use; on failure its destructor closes
  // the socket.
  VORN_TRY_VOID(verify_runtime_stream(stream, until));
  return stream;
}

PeerResult<> verify_runtime_stream(LoopbackStream& stream, Deadline deadline) {
  return marking<void>(stream.failed, [&] { return check_stream(stream, bounded_deadline(deadline)); });
}

PeerResult<> verify_runtime_stream_now(LoopbackStream& stream) {
  return verify_runtime_stream(stream, check_window_deadline());
}

PeerResult<> verify_connection(ConnectionCheck& check, Deadline deadline) {
  return marking<void>(check.failed, [&] { return check_connection(check, bounded_deadline(deadline)); });
}

}  // namespace vorn::peer
