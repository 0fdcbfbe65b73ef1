#pragma once

// What the runtime host may ask about a home without holding its lease: whether a
// verified daemon runs on it and which instance it is, stopping that daemon through
// its own shutdown request, and whether the home's system service is configured,
// with the steps that set it up. Only the home the user's registry entry names is
// served, and nothing here writes to the home. The registration's operations, kept
// in its namespace, placed above the loopback client and the service code they ask.
//
// The results are JSON values whose objects keep their members in byte order of
// their names; the operations answer them as compact text.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "registration/registration_bridge.hpp"
#include "service/service_config.hpp"

namespace vorn::registration {

// The home's registration proven to be the registry entry's, both read twice with
// the same bytes.
[[nodiscard]] IoResult<HomeRegistrations> open_default_registration(std::string_view home);

enum class RuntimeState : std::uint8_t { stopped, not_ready, running };

struct RuntimeStatus {
  RuntimeState state = RuntimeState::stopped;
  RuntimeDescriptor registration;  // not read when not ready
  std::optional<std::string> generation;  // running only
  std::optional<std::string> endpoint;    // running only: "http://" and the socket address
};

// {"state":"not_ready"} alone; otherwise canonicalHome, endpoint, generation
// (both null when stopped), installId, lifecycle and state.
[[nodiscard]] json::JsonValue status_object(const RuntimeStatus& status);

// {"mode":..,"state":..}; with steps, the instructions' "steps" list as well.
[[nodiscard]] json::JsonValue server_status_object(std::string_view mode, service::ServerStatus status);
[[nodiscard]] json::JsonValue server_instructions_object(const service::ServiceInstructions& instructions);

// The step that admits persistent mode once the service exists; the instructions
// carry it before their last step.
inline constexpr std::string_view kPersistentModeStep =
    "After the administrator configures the exact service, run vorn runtime setup again as its dedicated account "
    "to admit persistent mode. For an upgrade, stop the service, install the new signed runtime beside the old "
    "payload, update its service action, repeat setup, then start it.";

// The home's state from its lock and its instance record; a running daemon is
// found, connected to and greeted first.
[[nodiscard]] IoResult<RuntimeStatus> read_runtime_status(const HomeRegistrations& opened);
[[nodiscard]] IoResult<RuntimeStatus> runtime_status(std::string_view home);

// Asks the home's daemon to shut down and waits up to 12 seconds for its process
// to end; a stopped home succeeds at once.
[[nodiscard]] IoResult<void> stop_runtime(std::string_view home);

[[nodiscard]] IoResult<std::pair<std::string_view, service::ServerStatus>> runtime_server_status(
    std::string_view home);
[[nodiscard]] IoResult<service::ServiceInstructions> runtime_server_instructions(std::string_view home);

// The host operations runtimeStatus, runtimeStop, runtimeServerStatus and
// runtimeServerInstructions: the argument read as a Prepare (anything else is
// PermissionDenied "runtime unavailable"), the result as compact JSON text.
[[nodiscard]] IoResult<std::string> runtime_status_operation(std::string_view argument);
[[nodiscard]] IoResult<std::string> runtime_stop_operation(std::string_view argument);
[[nodiscard]] IoResult<std::string> runtime_server_status_operation(std::string_view argument);
[[nodiscard]] IoResult<std::string> runtime_server_instructions_operation(std::string_view argument);

}  // namespace vorn::registration
