#pragma once

// The native peer socket on which the daemon side of the bridge accepts the
// desktop: a Unix stream socket, owner-only, in an owner-only folder of the
// current user.

#include <string>
#include <string_view>

#include "platform/unix_socket.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

// A bound, listening socket; the socket file goes with it (only while the path
// still names it).
class PeerPipeListener {
 public:
  PeerPipeListener(platform::UnixListener listener, std::string path)
      : listener_(std::move(listener)), path_(std::move(path)) {}
  ~PeerPipeListener();
  PeerPipeListener(PeerPipeListener&& other) noexcept = default;
  PeerPipeListener& operator=(PeerPipeListener&&) = delete;
  PeerPipeListener(const PeerPipeListener&) = delete;
  PeerPipeListener& operator=(const PeerPipeListener&) = delete;

  [[nodiscard]] int fd() const { return listener_.socket.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  platform::UnixListener listener_;
  std::string path_;
};

inline constexpr int kPeerPipeBacklog = 16;

// Binds the socket for instance `id` in the native socket folder, which is made
// 0700 when missing and refused (the generic refusal) unless it is a real folder of
// the current user with mode 0700. A socket file already there fails with
// EADDRINUSE; a path of 108 bytes or more with ENAMETOOLONG.
[[nodiscard]] runtime::IoResult<PeerPipeListener> create_peer_pipe(std::string_view id);

}  // namespace vorn::home
