#include "sdk/resolved_runtime.hpp"

namespace vorn::sdk {

void ResolvedRuntime::release() noexcept {
  connection.socket = platform::ScopedFd();
  connection.peer.reset();
  token.release();
  descriptor = {};
  instance = {};
}

}  // namespace vorn::sdk
