#pragma once

// The runtime an SDK request names: the "binding" member read into a
// ClientBinding, and the choice of the runtime home that resolution starts from.
// Both path grammars are pure code; the host's is the default.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "records/instance.hpp"
#include "records/path_equality.hpp"
#include "sdk/client_error.hpp"

namespace vorn::sdk {

// The binding's path rules are the bridge's one path equality.
using records::join_components;
using records::parse_binding_path;
using records::path_components;
using records::PathComponents;
using records::PathStyle;
using records::same_path;

using Deadline = std::chrono::steady_clock::time_point;

struct ClientBinding {
  std::optional<std::string> descriptor_path;  // runtime.json of the wanted home
  std::optional<std::string> home;
  std::optional<records::Endpoint> endpoint;

  friend bool operator==(const ClientBinding&, const ClientBinding&) = default;
};

// The member as the request carries it: an object of exactly "mode" ("v1"),
// "descriptor_path" and "home" (null or a binding path) and "endpoint" (null or
// exactly {"host": "127.0.0.1" or "::1", "port": an integer 1 to 65535 written
// without fraction or exponent}); with both paths, the descriptor must be the
// home's local/runtime.json. Nothing for any other value.
[[nodiscard]] std::optional<ClientBinding> parse_client_binding(const json::JsonValue& value,
                                                                PathStyle style = records::kHostPathStyle);

// Why no home could be chosen; each ends resolution as "runtime.not_running".
enum class HomeRefusal : std::uint8_t {
  descriptor_mismatch,  // the descriptor is not the home's local/runtime.json
  not_in_local,         // the descriptor's folder is not named "local", or has no parent
  no_default_home,
};

// The home to discover: the binding's home; else the folder above the
// descriptor's folder, which must be named exactly "local" (the descriptor's own
// name is not looked at: discovery reads runtime.json there); else the default
// home, when there is one.
[[nodiscard]] Result<std::string, HomeRefusal> binding_home(const ClientBinding& binding,
                                                            const std::optional<std::string>& default_home,
                                                            PathStyle style = records::kHostPathStyle);

// The flag is clear and the deadline not reached; otherwise "runtime.cancelled",
// or the time-out failure "native operation unavailable" through the error map.
[[nodiscard]] Result<void, ClientError> check_request_time(Deadline deadline, const CancelFlag& cancel);

// The first steps of resolving a binding: the request time, then the home to
// discover (the default home on this build is $XDG_DATA_HOME/Vorn). A home that
// cannot be chosen is "runtime.not_running".
[[nodiscard]] Result<std::string, ClientError> resolution_home(const ClientBinding& binding, Deadline deadline,
                                                               const CancelFlag& cancel);

// The running instance's endpoint is the binding's, host byte for byte and port;
// otherwise "runtime.conflict". A binding without an endpoint takes any.
[[nodiscard]] Result<void, ClientError> check_binding_endpoint(const ClientBinding& binding,
                                                               const records::Endpoint& running);

}  // namespace vorn::sdk
