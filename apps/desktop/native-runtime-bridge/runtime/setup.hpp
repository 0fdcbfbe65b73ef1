#pragma once

// Setting up a runtime home: both the requested home and the user's default home
// are brought into their private form, the installed payload the running daemon
// comes from is verified, and the registration that binds the home to exactly that
// payload is decided and written into both homes' "local" folders, the default
// home's copy being the user's registry entry. The registration's operation, kept
// in its namespace, but placed above the registration code and the service code:
// it consults the home's service and moves its logon task, both of which build on
// the registration.

#include <optional>
#include <string>
#include <string_view>

#include "installed_files/installed_runtime.hpp"
#include "records/descriptor.hpp"
#include "registration/registration.hpp"

namespace vorn::registration {

// Present only when the request allows going back to an older payload: the
// versions it expects, compared as exact texts.
struct DowngradePermission {
  std::string expect_registered;
  std::string expect_installed;
};

struct SetupResult {
  std::string install_id;
  std::string registry_file;
  std::optional<std::string> orphaned_install_id;
};

// Persistent stays persistent and is never granted on request; otherwise the home's
// lifecycle, else the registry entry's, else the requested one.
[[nodiscard]] IoResult<Lifecycle> effective_lifecycle(Lifecycle requested, const RuntimeDescriptor* home,
                                                      const RuntimeDescriptor* registry);

// The registration to write, from the home's (`home_registration`) and the
// registry entry's, each optional: an existing id is kept, a single copy is
// reproduced exactly, and an older payload is accepted only with a matching
// permission.
[[nodiscard]] IoResult<RuntimeDescriptor> next_registration(const RuntimeDescriptor* home_registration,
                                                            const RuntimeDescriptor* registry,
                                                            const installed_files::InstalledRuntime& installed,
                                                            std::string_view home, Lifecycle lifecycle,
                                                            const std::optional<DowngradePermission>& permission);

// The "install_id" a pending sign-in left in the home's cloud/auth-pending.json;
// nothing on any failure.
[[nodiscard]] std::optional<std::string> leftover_install_id(std::string_view home);

[[nodiscard]] IoResult<SetupResult> setup_runtime_home(std::string_view payload_root, std::string_view home,
                                                       Lifecycle requested,
                                                       const std::optional<DowngradePermission>& permission);

// setup_runtime_home from the running daemon's payload folder.
[[nodiscard]] IoResult<SetupResult> runtime_setup(std::string_view home, Lifecycle requested,
                                                  const std::optional<DowngradePermission>& permission);

// runtimeSetup: the argument read as a Setup; {"installId":..,"registryFile":..}
// with "orphanedInstallId" between them when there is one.
[[nodiscard]] IoResult<std::string> runtime_setup_operation(std::string_view argument);

}  // namespace vorn::registration
