#pragma once

// Serving one desktop GUI peer on an accepted native peer connection.

#include <atomic>
#include <memory>

#include "platform/scoped_fd.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::native_peer {

// The native peer state's stop flag: set once the server is gone. The accept loop
// and every peer thread hold a reference.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// An accepted connection, owned by whoever serves or turns it away; this process
// holds its server end.
struct ConnectedPipeEnd {
  platform::ScopedFd pipe;
  bool server_end = true;
};

// Serves one GUI peer and closes the connection before it returns. No GUI peer is
// served yet: the connection is closed at once and the answer is "runtime
// unavailable".
runtime::IoResult<void> accept_gui_peer(ConnectedPipeEnd end, const StopFlag& stop);

}  // namespace vorn::native_peer
