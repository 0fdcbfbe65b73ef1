#pragma once

// The bridge's side of registrations: reading a home's runtime.json, re-checking a
// registration against the payload and the files before work relies on it, the
// payload folder of the running daemon, and the runtime locks of two homes.

#include <optional>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "home/runtime_lock.hpp"
#include "installed_files/installed_runtime.hpp"
#include "protection/held_folder.hpp"
#include "registration/registration.hpp"

namespace vorn::registration {

using protection::HeldFolder;

struct ReadRegistration {
  RuntimeDescriptor descriptor;
  SecretBytes bytes;  // exactly as read
};

// The registration in a home's held "local" folder; nothing when runtime.json is
// absent. A read failure carries the check "descriptor.read"; bytes that do not
// parse are the generic failure.
[[nodiscard]] IoResult<std::optional<ReadRegistration>> read_registration(const HeldFolder& local);

// What a registration is held to while work relies on it. The homes are held
// "local" folders; the registry home is the one whose registration is re-read.
struct RegistrationBinding {
  std::string daemon_path;
  const installed_files::InstalledRuntime& installed;
  const HeldFolder& requested_home;
  const HeldFolder& registry_home;
  RuntimeDescriptor descriptor;
  bool may_change_autostart = false;
};

// The payload is unchanged, the registry home's registration is still the
// binding's, and the binding is still exact for the requested home.
[[nodiscard]] IoResult<void> recheck_binding(const RegistrationBinding& binding);

// The folder of the running executable, which must be named exactly "vornd";
// failures carry the check "payload.root".
[[nodiscard]] IoResult<std::string> daemon_payload_root();

struct RegistrationLocks {
  std::vector<home::RuntimeLock> locks;  // held until released
  bool same_object = false;
};

// The exclusive runtime locks of both homes' "local" folders, in ascending order
// of their lock files' identities, one file once; never waits. Every failure is
// the generic one.
[[nodiscard]] IoResult<RegistrationLocks> lock_registration_homes(const HeldFolder& requested_local,
                                                                  const HeldFolder& default_local);

}  // namespace vorn::registration
