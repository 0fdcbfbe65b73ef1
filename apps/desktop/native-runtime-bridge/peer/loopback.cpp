#include "peer/loopback.hpp"

#include <algorithm>
#include <thread>

#include "platform/tcp_socket.hpp"

namespace vorn::peer {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeerWindow = std::chrono::seconds(3);
constexpr auto kOwnerPoll = std::chrono::milliseconds(5);

std::unexpected<PeerError> fail_with(PeerError e) { return std::unexpected(e); }

// Runs `check`; a failure marks the holder failed for good.
template <typename F>
PeerResult<> marking(PeerHolder& holder, F&& check) {
  auto result = check();
  if (!result) holder.failed.store(true);
  return result;
}

PeerResult<> holder_clear(const PeerHolder& holder) {
  if (holder.failed.load()) return fail_with(PeerError::Changed);
  return {};
}

// Both ends readable, loopback, of one family and different.
PeerResult<std::pair<SocketAddress, SocketAddress>> stream_ends(int fd) {
  auto local = platform::socket_local_address(fd);
  auto remote = platform::socket_remote_address(fd);
  if (!local || !remote) return fail_with(PeerError::Io);
  if (!is_usable_loopback(*local) || !is_usable_loopback(*remote) || local->family != remote->family ||
      *local == *remote) {
    return fail_with(PeerError::BadInput);
  }
  return std::pair{*local, *remote};
}

PeerResult<> check_stream(RuntimeStream& stream, Deadline deadline) {
  if (stream.failed) return fail_with(PeerError::NotOwned);
  auto& holder = *stream.peer;
  VORN_TRY_VOID(holder_clear(holder));
  VORN_TRY_VOID(marking(holder, [&] { return holder.peer.verify(deadline); }));
  auto pending = platform::socket_pending_error(stream.socket.get());
  if (!pending || *pending != 0) return fail_with(PeerError::Io);
  const auto [local, remote] = VORN_TRY(stream_ends(stream.socket.get()));
  if (local != stream.local || remote != stream.remote) return fail_with(PeerError::NotOwned);
  const auto peek = platform::peek_byte(stream.socket.get());
  if (peek == platform::PeekResult::closed || peek == platform::PeekResult::failed) {
    return fail_with(PeerError::NotOwned);
  }
  const auto owned_as_recorded = [&]() -> PeerResult<> {
    const auto owner = VORN_TRY(verify_socket_owner(holder.peer, stream.remote, stream.local, deadline));
    if (owner != stream.owner_pid || holder.peer.pid() != stream.peer_pid) return fail_with(PeerError::NotOwned);
    return {};
  };
  VORN_TRY_VOID(marking(holder, owned_as_recorded));
  VORN_TRY_VOID(holder_clear(holder));
  VORN_TRY_VOID(marking(holder, [&] { return holder.peer.verify(deadline); }));
  return check_deadline(deadline);
}

}  // namespace

runtime::IoResult<SocketAddress> loopback_socket_address(const records::Endpoint& endpoint) {
  SocketAddress address;
  address.port = endpoint.port;
  if (endpoint.host == "127.0.0.1") {
    address.address = {127, 0, 0, 1};
  } else if (endpoint.host == "::1") {
    address.family = platform::TcpFamily::ipv6;
    address.address[15] = 1;
  } else {
    address.port = 0;
  }
  if (address.port == 0) {
    return std::unexpected(runtime::IoError(runtime::ErrorKind::PermissionDenied, "runtime unavailable"));
  }
  return address;
}

bool is_usable_loopback(const SocketAddress& a) {
  if (a.port == 0) return false;
  if (a.family == platform::TcpFamily::ipv4) {
    return a.address[0] == 127 && a.address[1] == 0 && a.address[2] == 0 && a.address[3] == 1 &&
           std::all_of(a.address.begin() + 4, a.address.end(), [](std::uint8_t b) { return b == 0; });
  }
  return a.flow == 0 && a.scope == 0 && a.address[15] == 1 &&
         std::all_of(a.address.begin(), a.address.end() - 1, [](std::uint8_t b) { return b == 0; });
}

PeerResult<> verify_loopback_owner(PeerHolder& holder, const SocketAddress& address) {
  if (!is_usable_loopback(address)) return fail_with(PeerError::BadInput);
  const auto deadline = Clock::now() + kPeerWindow;
  VORN_TRY_VOID(holder_clear(holder));
  return marking(holder, [&]() -> PeerResult<> {
    VORN_TRY_VOID(holder.peer.verify(deadline));
    VORN_TRY_VOID(socket_owner_matches(holder.peer, address, deadline));
    VORN_TRY_VOID(holder_clear(holder));
    return holder.peer.verify(deadline);
  });
}

PeerResult<RuntimeStream> connect_runtime_endpoint(const SharedPeer& holder, const SocketAddress& address,
                                                   Deadline deadline) {
  if (!is_usable_loopback(address)) return fail_with(PeerError::BadInput);
  const auto until = std::min(deadline, Clock::now() + kPeerWindow);
  VORN_TRY_VOID(check_deadline(until));
  VORN_TRY_VOID(holder_clear(*holder));
  VORN_TRY_VOID(marking(*holder, [&] { return holder->peer.verify(until); }));

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  auto socket = platform::connect_tcp(address, left);
  if (!socket) return fail_with(PeerError::Io);
  const auto [local, remote] = VORN_TRY(stream_ends(socket->get()));
  if (remote != address) return fail_with(PeerError::NotOwned);

  std::uint32_t owner = 0;
  for (;;) {
    const auto seen = VORN_TRY(verify_socket_owner(holder->peer, remote, local, until));
    if (seen) {
      owner = *seen;
      break;
    }
    const auto now = Clock::now();
    VORN_TRY_VOID(check_deadline(until));
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kOwnerPoll));
    VORN_TRY_VOID(check_deadline(until));
  }
  RuntimeStream stream{remote, local, std::move(*socket), holder, holder->peer.pid(), owner, false};
  VORN_TRY_VOID(open_runtime_stream_until(stream, until));
  return stream;
}

PeerResult<> open_runtime_stream_until(RuntimeStream& stream, Deadline deadline) {
  auto result = check_stream(stream, deadline);
  if (!result) stream.failed = true;
  return result;
}

PeerResult<> open_runtime_stream(RuntimeStream& stream) {
  return open_runtime_stream_until(stream, Clock::now() + kPeerWindow);
}

}  // namespace vorn::peer
