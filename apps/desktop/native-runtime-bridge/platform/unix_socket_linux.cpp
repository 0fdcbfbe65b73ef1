#include "platform/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::platform {
namespace {

Result<FileKey, OsError> socket_file_key(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
  if (!S_ISSOCK(st.st_mode)) return fail(OsError{ENOTSOCK});
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<sockaddr_un, OsError> socket_path_address(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for its NUL; an empty one would mean the abstract namespace.
  if (path.size() >= sizeof addr.sun_path) return fail(OsError{ENAMETOOLONG});
  if (path.empty() || path.find('\0') != std::string::npos) return fail(OsError{EINVAL});
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

Result<UnixListener, OsError> listen_unix_socket(const std::string& path, std::uint32_t mode, int backlog) {
  const auto bound = socket_path_address(path);
  if (!bound) return fail(bound.error());
  const sockaddr_un& addr = *bound;

  UnixListener listener{ScopedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), {}};
  if (!listener.socket.valid()) return fail(last_os_error());
  if (::bind(listener.socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(last_os_error());
  }
  // From here the path is ours: any failure removes it again.
  auto key = socket_file_key(path);
  if (!key) return fail(key.error());
  listener.file = *key;
  if (::chmod(path.c_str(), mode) != 0 || ::listen(listener.socket.get(), backlog) != 0) {
    const auto error = last_os_error();
    remove_bound_socket(path, listener.file);
    return fail(error);
  }
  return listener;
}

Result<ScopedFd, OsError> accept_unix_connection(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return ScopedFd(fd);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<ScopedFd, OsError> connect_unix_socket(const std::string& path) {
  const auto addr = socket_path_address(path);
  if (!addr) return fail(addr.error());
  ScopedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(last_os_error());
  // A non-blocking Unix connect never waits: it connects or fails (EAGAIN when
  // the backlog is full).
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(last_os_error());
  }
  return socket;
}

Result<std::int64_t, OsError> connection_peer_pid(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return fail(last_os_error());
  return static_cast<std::int64_t>(credentials.pid);
}

Result<void, OsError> set_socket_buffers(int socket, int bytes) {
  for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
    if (::setsockopt(socket, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) return fail(last_os_error());
  }
  return {};
}

bool peer_hung_up(int connection) {
  // A stream socket polls POLLHUP once both directions are shut, which the other
  // end's close does; a mere shutdown of its writing side shows only POLLRDHUP.
  pollfd p{connection, 0, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n > 0 && (p.revents & POLLHUP) != 0;
    if (errno != EINTR) return false;
  }
}

void remove_bound_socket(const std::string& path, const FileKey& file) {
  const auto now = socket_file_key(path);
  if (now && *now == file) ::unlink(path.c_str());
}

}  // namespace vorn::platform
