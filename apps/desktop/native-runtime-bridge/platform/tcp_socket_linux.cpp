/*
 * Converts between the plain SocketAddress and the system's address structures, and wraps the
 * socket calls so that their failures come back as values. connect_tcp ties the helpers together:
 * to_native prepares the target, and socket_pending_error tells how a connect that went on in the
 * background ended. No state is kept between calls. The other functions borrow the caller's
 * descriptor, while connect_tcp makes one and hands it over in a ScopedFd.
 */
#include "platform/tcp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vorn::platform {
namespace {

// Returns the length of the structure that was filled in, which connect needs beside the address.
// Port and flow go to network order; the scope id stays as it is.
socklen_t to_native(const SocketAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.family == TcpFamily::ipv4) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(a.port);
    std::memcpy(&in.sin_addr, a.address.data(), 4);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(a.port);
  in6.sin6_flowinfo = htonl(a.flow);
  in6.sin6_scope_id = a.scope;
  std::memcpy(&in6.sin6_addr, a.address.data(), 16);
  return sizeof in6;
}

Result<SocketAddress, OsError> from_native(const sockaddr_storage& s) {
  // Starts as IPv4 with zeroed bytes, so an IPv4 result keeps its last 12 bytes zero and compares
  // equal to one built elsewhere in the same way.
  SocketAddress a;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    std::memcpy(a.address.data(), &in.sin_addr, 4);
    a.port = ntohs(in.sin_port);
    return a;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    a.family = TcpFamily::ipv6;
    std::memcpy(a.address.data(), &in6.sin6_addr, 16);
    a.port = ntohs(in6.sin6_port);
    a.flow = ntohl(in6.sin6_flowinfo);
    a.scope = in6.sin6_scope_id;
    return a;
  }
  return fail(OsError{EAFNOSUPPORT});
}

template <auto Call>
Result<SocketAddress, OsError> address_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (Call(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return fail(last_os_error());
  return from_native(s);
}

}  // namespace

Result<ScopedFd, OsError> connect_tcp(const SocketAddress& to, std::chrono::milliseconds timeout) {
  sockaddr_storage native{};
  const socklen_t len = to_native(to, native);
  ScopedFd fd(::socket(native.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(last_os_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&native), len) == 0) return fd;
  // An interrupted connect carries on in the background just like one in progress, so both are
  // waited for rather than called again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(last_os_error());
  // A fixed deadline on the steady clock: interrupted polls do not lengthen the wait, nor do
  // changes to the system time.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up so that 0.4 ms left still waits 1 ms; rounding down would give 0 and time out
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(OsError{ETIMEDOUT});
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) continue;
    // The socket also turns writable when the connect has failed, so only a pending error of 0
    // means connected.
    const int error = VORN_TRY(socket_pending_error(fd.get()));
    if (error != 0) return fail(OsError{error});
    return fd;
  }
}

Result<int, OsError> socket_pending_error(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  // Reading SO_ERROR also clears it, so a second call does not see the same error again.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(last_os_error());
  return error;
}

std::string address_host_text(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == TcpFamily::ipv4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, address.address.data(), text, sizeof text) == nullptr) return {};
  return text;
}

Result<SocketAddress, OsError> socket_local_address(int fd) { return address_of<::getsockname>(fd); }
Result<SocketAddress, OsError> socket_remote_address(int fd) { return address_of<::getpeername>(fd); }

PeekResult peek_byte(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return PeekResult::data;
    if (n == 0) return PeekResult::closed;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? PeekResult::nothing_yet : PeekResult::failed;
  }
}

Result<std::size_t, OsError> send_some(int fd, std::span<const unsigned char> bytes) {
  for (;;) {
    // The count may be less than asked for, and sending the rest is up to the caller. MSG_DONTWAIT
    // keeps the call from blocking even on a blocking socket.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<std::size_t, OsError> receive_some(int fd, std::span<unsigned char> into) {
  for (;;) {
    const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

void wait_socket_ready(int fd, bool reading, std::chrono::milliseconds most) {
  // A `most` of 0 only looks, and a negative one makes poll wait without limit. The outcome is not
  // reported, so the caller learns it from its next send or receive.
  pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
  // An interrupted wait ends early, which a caller waiting in steps allows for.
  (void)::poll(&p, 1, static_cast<int>(most.count()));
}

}  // namespace vorn::platform
