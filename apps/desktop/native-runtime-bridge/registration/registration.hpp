#pragma once

// A registration binds a runtime home to exactly one installed payload: these are
// its record rules with the runtime's error kinds, and the checks of a registration
// against the payload that is installed now. Pure over the record and the verified
// payload; reading and writing the files is the bridge's part.

#include <string>
#include <string_view>

#include "installed_files/installed_runtime.hpp"
#include "records/descriptor.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::registration {

using records::Lifecycle;
using records::RuntimeDescriptor;
using runtime::IoError;
using runtime::IoResult;

inline constexpr std::string_view kRegistrationUnavailable = records::kRegistrationUnavailable;

// The generic set-up failure: PermissionDenied "runtime registration unavailable".
[[nodiscard]] IoError registration_unavailable();

// The record's value rules; the generic failure when one fails.
[[nodiscard]] IoResult<void> check_descriptor_ids(const RuntimeDescriptor& descriptor);

// runtime.json's bytes read as a valid descriptor, else the generic failure.
[[nodiscard]] IoResult<RuntimeDescriptor> parse_runtime_descriptor(std::string_view bytes);

// The bytes of runtime.json: the generic failure for an invalid descriptor,
// InvalidInput "runtime record must contain at most 16 KiB" for a text too long.
[[nodiscard]] IoResult<std::string> serialize_runtime_descriptor(const RuntimeDescriptor& descriptor);

// The path's text when it is the canonical form of this host, else the generic failure.
[[nodiscard]] IoResult<std::string> path_text(std::string_view path);

// install_id, home, target, protocol and auth_protocol equal, byte for byte.
[[nodiscard]] bool same_registration_identity(const RuntimeDescriptor& a, const RuntimeDescriptor& b);

// The payload root joined with the manifest's daemon file.
[[nodiscard]] std::string daemon_executable_path(const installed_files::InstalledRuntime& installed);

// The registration of `home` to the installed payload as it is now; the payload is
// re-checked first.
[[nodiscard]] IoResult<RuntimeDescriptor> build_runtime_descriptor(const installed_files::InstalledRuntime& installed,
                                                                   std::string_view home, std::string_view install_id,
                                                                   Lifecycle lifecycle);

// The registration belongs to `home` (else HomeRegisteredElsewhere) and names the
// installed target and protocols (else the generic failure).
[[nodiscard]] IoResult<void> check_registration_binding(const RuntimeDescriptor& descriptor,
                                                        const installed_files::InstalledRuntime& installed,
                                                        std::string_view home);

// As above, and the registration is exactly the one the installed payload gives:
// the same version, manifest path and manifest digest.
[[nodiscard]] IoResult<void> check_registration_exact(const RuntimeDescriptor& descriptor,
                                                      const installed_files::InstalledRuntime& installed,
                                                      std::string_view home);

// DowngradeRefused with "registered installed" when the registered version is the
// greater one.
[[nodiscard]] IoResult<void> refuse_downgrade(std::string_view registered, std::string_view installed);

}  // namespace vorn::registration
