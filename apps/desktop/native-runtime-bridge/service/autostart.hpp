#pragma once

// Logon autostart of a persistent runtime home: the binding that ties the logon
// task to one registration, enabling and disabling it together with the home's
// lifecycle, the check admission makes before it accepts a persistent home, and
// moving the task to a newly installed payload.
//
// `host_provider` is whether the request names the provider this host works with
// ("systemd-user" here); the other one is refused with Unsupported "runtime
// autostart unavailable" once the registration checks have passed.

#include <string>
#include <string_view>

#include "installed_files/installed_runtime.hpp"
#include "records/enums.hpp"
#include "registration/registration_bridge.hpp"
#include "service/logon_task.hpp"

namespace vorn::service {

inline constexpr std::string_view kAutostartUnavailable = "runtime autostart unavailable";

[[nodiscard]] IoResult<AutostartBinding> autostart_binding_for(const registration::RegistrationBinding& binding,
                                                               bool host_provider, bool require_permission);

[[nodiscard]] IoResult<void> change_autostart(const registration::RegistrationBinding& binding, bool host_provider,
                                              bool disable);

// A persistent home has a working autostart: the logon task, failing that the
// home's service ("invalid runtime autostart binding" when neither is in place).
[[nodiscard]] IoResult<void> check_autostart_binding(const registration::RegistrationBinding& binding);

[[nodiscard]] IoResult<void> rebind_autostart_for_payload(const registration::RegistrationBinding& binding,
                                                          const installed_files::InstalledRuntime& installed);

// Enables or disables the home's logon task from the running daemon's payload and
// moves both copies of the registration to `target`.
[[nodiscard]] IoResult<void> apply_runtime_autostart(std::string_view home, records::Lifecycle target,
                                                     bool host_provider, bool disable);

// runtimeAutostartApply: the argument read as an AutostartInput (anything else is
// PermissionDenied "runtime unavailable"); {"enabled":true} or {"enabled":false}.
[[nodiscard]] IoResult<std::string> runtime_autostart_apply(std::string_view argument);

}  // namespace vorn::service
