#pragma once

// The one system service a runtime home may have, "VornRuntime-" + install id,
// and the exact configuration it must have: on this host a system unit that runs
// the installed daemon for the home under a dedicated account. The service is
// created by an administrator; it is compared here, never created, changed or
// removed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_units.hpp"
#include "registration/registration_bridge.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::service {

using runtime::IoError;
using runtime::IoResult;

inline constexpr std::string_view kServiceNamePrefix = "VornRuntime-";
inline constexpr std::string_view kServiceStartArguments = " --vorn-internal=service-start-v1 --home ";
inline constexpr std::string_view kServiceUnavailable = "Windows runtime service unavailable";
inline constexpr std::string_view kInvalidService = "invalid Windows runtime service";
inline constexpr std::string_view kInvalidAutostartBinding = "invalid runtime autostart binding";

struct ServiceSpec {
  std::string install_id;
  std::string home;
  std::string daemon_path;
  std::string service_name;  // kServiceNamePrefix + install_id
};

enum class ServiceCheck : std::uint8_t { Ready, Absent, Mismatch };
enum class ServerStatus : std::uint8_t { ready, not_configured, conflict, unavailable };

[[nodiscard]] std::string_view server_status_text(ServerStatus status);

struct ServiceInstructions {
  std::string_view mode;
  ServerStatus status = ServerStatus::unavailable;
  std::vector<std::string_view> steps;
};

// The service settings of a binding's home; with `recheck` the binding is re-checked first. A
// malformed install id or path is InvalidData "invalid runtime autostart binding".
[[nodiscard]] IoResult<ServiceSpec> service_spec_for(const registration::RegistrationBinding& binding, bool recheck);

// The unit's file name, "VornRuntime-<id>.service"; InvalidData "invalid Windows
// runtime service" unless the settings' service name is exactly the prefix and a hexadecimal id.
[[nodiscard]] IoResult<std::string> service_name_for(const ServiceSpec& spec);

// The one ExecStart= the unit must hold.
[[nodiscard]] std::string expected_service_exec_start(const ServiceSpec& spec);

// The unit compared with the expected one; an error when the manager cannot answer.
[[nodiscard]] IoResult<ServiceCheck> validate_runtime_service(const ServiceSpec& spec,
                                                              const platform::SystemUnits& units = platform::system_units());

// Never fails: a problem is a status.
[[nodiscard]] std::pair<std::string_view, ServerStatus> runtime_service_status(
    const ServiceSpec& spec, const platform::SystemUnits& units = platform::system_units());
[[nodiscard]] ServiceInstructions runtime_service_instructions(
    const ServiceSpec& spec, const platform::SystemUnits& units = platform::system_units());

[[nodiscard]] IoResult<std::pair<std::string_view, ServerStatus>> runtime_server_status_for(
    const registration::RegistrationBinding& binding);
[[nodiscard]] IoResult<ServiceInstructions> runtime_server_instructions_for(
    const registration::RegistrationBinding& binding);

// What the binding's install id and paths must look like for a service or a task:
// 36 hexadecimal digits of either case with "-" allowed at 8, 13, 18 and 23; an
// absolute home; an absolute daemon path ending in a file name.
[[nodiscard]] bool is_bindable(std::string_view install_id, std::string_view home, std::string_view daemon_path);

}  // namespace vorn::service
