#pragma once

// One end of a native peer pipe connection and the process at its other end.

#include <cstdint>

#include "peer/peer_process.hpp"
#include "platform/scoped_fd.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::control {

// The framing uses only the handle; `server_end` tells which side this process
// holds, and with it which process the other end is.
struct PeerPipe {
  platform::ScopedFd handle;
  bool server_end = true;
};

// A process id a pipe reported for its other end that can name a process: not 0
// and within a signed 32-bit number.
[[nodiscard]] bool is_usable_pipe_pid(std::int64_t pid);

// Identifies the process at the other end, with 3 seconds to do it: the client on
// the server end, the server on the client end. Only a process of this process's
// user passes; any failure to identify it is "runtime unavailable", a failed query
// of the pipe the system's error.
[[nodiscard]] runtime::IoResult<peer::SharedPeer> peer_pipe_process(const PeerPipe& pipe);

}  // namespace vorn::control
