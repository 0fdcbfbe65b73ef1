#include "native_peer/gui_peer.hpp"

namespace vorn::native_peer {

runtime::IoResult<void> accept_gui_peer(ConnectedPipeEnd end, const StopFlag&) {
  (void)end.pipe.close();
  return std::unexpected(runtime::runtime_unavailable_error());
}

}  // namespace vorn::native_peer
