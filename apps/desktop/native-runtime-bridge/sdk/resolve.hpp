#pragma once

// Resolving an SDK request's binding to the verified running runtime of one home,
// with an open, owner-checked loopback connection to its daemon. Every failure is
// the ClientError the SDK client sees; nothing is kept between requests and nothing
// is written to the home.

#include "common/result.hpp"
#include "sdk/binding.hpp"
#include "sdk/client_error.hpp"
#include "sdk/resolved_runtime.hpp"

#ifdef VORN_TEST_HOOKS
#include <functional>
#endif

namespace vorn::sdk {

// In order: the flag ("runtime.cancelled") and the deadline; the home (the
// binding's, the one above the descriptor's "local" folder, or the default; none
// is "runtime.not_running"); discovery of its runtime; the binding's endpoint
// against the instance's ("runtime.conflict"); the connection, within 3 seconds
// and the deadline; the flag and the deadline again, the connection closed when
// either fails. Discovery, connection and deadline failures go through
// map_client_error.
[[nodiscard]] Result<ResolvedRuntime, ClientError> resolve_client_binding(const ClientBinding& binding,
                                                                          Deadline deadline,
                                                                          const CancelFlag& cancel);

#ifdef VORN_TEST_HOOKS
// Called with the runtime as soon as its connection is open, before the flag is
// looked at again; tests use it to cancel at that moment. An empty function
// removes the hook.
void set_connected_hook(std::function<void(const ResolvedRuntime&)> hook);
#endif

}  // namespace vorn::sdk
