/*
 * Finds the runtime a binding means and returns it with its connection open. The steps narrow down
 * in turn: the home, the instance discovered in it, the endpoint check, then the connection. The
 * first failure ends the call as a ClientError.
 */
#include "sdk/resolve.hpp"

#include <algorithm>
#include <chrono>

namespace vorn::sdk {
namespace {

#ifdef VORN_TEST_HOOKS
std::function<void(const ResolvedRuntime&)>& connected_hook() {
  static std::function<void(const ResolvedRuntime&)> hook;
  return hook;
}
#endif

// Takes the flag because map_client_error needs it along with the I/O error.
ClientError mapped(runtime::IoError error, const CancelFlag& cancel) {
  return map_client_error(client_failure(std::move(error)), cancel);
}

}  // namespace

#ifdef VORN_TEST_HOOKS
void set_connected_hook(std::function<void(const ResolvedRuntime&)> hook) { connected_hook() = std::move(hook); }
#endif

Result<ResolvedRuntime, ClientError> resolve_client_binding(const ClientBinding& binding, Deadline deadline,
                                                            const CancelFlag& cancel) {
  const std::string home = VORN_TRY(resolution_home(binding, deadline, cancel));
  auto discovered = client::discover_runtime_instance(home);
  if (!discovered) return fail(mapped(std::move(discovered).error(), cancel));
  // Checked before connecting, so a binding that names another endpoint never opens a connection.
  VORN_TRY_VOID(check_binding_endpoint(binding, discovered->instance.endpoint));

  // The connect step bounds the request's deadline by the peer check window (3 s).
  auto connection = client::open_runtime_connection(std::move(*discovered), deadline);
  if (!connection) return fail(mapped(std::move(connection).error(), cancel));
  ResolvedRuntime resolved(std::move(*connection));
#ifdef VORN_TEST_HOOKS
  if (connected_hook()) connected_hook()(resolved);
#endif
  // Returning an error releases `resolved`, and with it the connection.
  if (cancel.load(std::memory_order_acquire)) return fail(client_error(ClientCode::cancelled));
  // The flag was checked on its own just before, so a cancel already set there is reported as
  // cancelled even if the deadline has passed too.
  if (auto passed = client::operation_deadline_passed(deadline, cancel); !passed) {
    return fail(mapped(std::move(passed).error(), cancel));
  }
  return resolved;
}

}  // namespace vorn::sdk
