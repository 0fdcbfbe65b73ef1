#include "sdk/resolved_runtime.hpp"

namespace vorn::sdk {

void ResolvedRuntime::release() noexcept {
  if (!connection_) return;
  // The token first, so that it is wiped whatever the rest does.
  connection_->token.release();
  connection_->stream.socket = platform::ScopedFd();
  connection_.reset();
}

}  // namespace vorn::sdk
