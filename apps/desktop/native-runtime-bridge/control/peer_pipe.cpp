#include "control/peer_pipe.hpp"

#include <chrono>
#include <limits>
#include <memory>

#include "platform/unix_socket.hpp"

namespace vorn::control {

bool is_usable_pipe_pid(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<std::int32_t>::max(); }

runtime::IoResult<peer::SharedPeer> peer_pipe_process(const PeerPipe& pipe) {
  // A Unix socket reports the same credentials on either end: those of the process
  // that connected (seen from the server end) or listened (from the client end).
  const std::int64_t pid = VORN_TRY(runtime::from_os(platform::connection_peer_pid(pipe.handle.get())));
  if (!is_usable_pipe_pid(pid)) return std::unexpected(runtime::runtime_unavailable_error());
  auto process = peer::PeerProcess::open(static_cast<std::uint32_t>(pid), peer::check_window_deadline());
  if (!process) return std::unexpected(runtime::runtime_unavailable_error());
  return std::make_shared<peer::PeerHolder>(std::move(*process));
}

}  // namespace vorn::control
