/*
 * Gets the release proof through the host's own cache, pool and version, and tells whether a
 * daemon can be snapshotted by taking a snapshot and discarding it.
 */
#include "native_transport/native_host.hpp"

#include "native_transport/daemon_check.hpp"

namespace vorn::desktop::native_transport {

boost::asio::awaitable<Result<ReleaseProof, PreflightFailure>> NativeHost::release_metadata() {
  co_return co_await native_release_metadata(release_cache_, blocking_, version_);
}

bool NativeHost::native_child_available() {
  const auto supervisor = objects_->get<daemon::Supervisor>();
  return supervisor && check_native_child(*supervisor).has_value();
}

}  // namespace vorn::desktop::native_transport
