#pragma once

// Listening Unix stream sockets bound to a file-system path (never the abstract
// namespace), their connections, and the removal of such a path only while it is
// still the socket this process bound there.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {

struct UnixListener {
  ScopedFd socket;  // non-blocking: accept never waits
  FileKey file;     // the socket file bound at the path
};

// Binds a new socket at `path` with `mode` and listens with `backlog`. A path of
// 108 bytes or more fails with ENAMETOOLONG before any socket is made; an existing
// path fails with EADDRINUSE and is left alone.
[[nodiscard]] Result<UnixListener, OsError> listen_unix_socket(const std::string& path, std::uint32_t mode,
                                                               int backlog);

// Takes one waiting connection: its end, non-blocking and close-on-exec. An
// interrupted call is tried again; EAGAIN (nobody waiting) and every other error
// are returned as they are.
[[nodiscard]] Result<ScopedFd, OsError> accept_unix_connection(int listener);

// A non-blocking, close-on-exec connection to the socket bound at `path`, made at
// once or not at all: the system's error as it is (ENOENT nothing there,
// ECONNREFUSED or EAGAIN no room to wait, EACCES no access). A path of 108 bytes or
// more fails with ENAMETOOLONG before any socket is made.
[[nodiscard]] Result<ScopedFd, OsError> connect_unix_socket(const std::string& path);

// The id of the process at the other end of a connected socket: the one that
// called connect, or listen, on it (0 when it is outside this process's view).
[[nodiscard]] Result<std::int64_t, OsError> connection_peer_pid(int connection);

// Sets both buffer sizes of a socket to `bytes`.
[[nodiscard]] Result<void, OsError> set_socket_buffers(int socket, int bytes);

// True when the other end of a connected socket has closed it.
[[nodiscard]] bool peer_hung_up(int connection);

// Removes `path` when it still names the socket file `file`; anything else there
// is left alone.
void remove_bound_socket(const std::string& path, const FileKey& file);

}  // namespace vorn::platform
