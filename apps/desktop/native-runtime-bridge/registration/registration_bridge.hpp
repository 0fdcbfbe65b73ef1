#pragma once

// The bridge's side of registrations: reading a home's runtime.json, re-checking a
// registration against the payload and the files before work relies on it, the
// payload folder of the running daemon, and the runtime locks of two homes.

#include <optional>
#include <string>
#include <vector>

#include <string_view>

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

// As read_registration; an absent runtime.json is the generic failure.
[[nodiscard]] IoResult<ReadRegistration> require_registration(const HeldFolder& local);

// The registration read again is present and byte for byte the one read first,
// else the generic failure.
[[nodiscard]] IoResult<void> check_registration_unchanged(const HeldFolder& local, const ReadRegistration& first);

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

// A home's registration beside the user's registry entry (the default home's copy),
// both read for the payload of the running daemon, which the home's copy is bound
// to exactly and which is not older than the registered version.
struct HomeRegistrations {
  installed_files::InstalledRuntime installed;
  HeldFolder local;  // the home's "local"
  ReadRegistration own;
  std::string default_home;
  HeldFolder registry_local;  // the default home's "local"
  ReadRegistration registry;

  // The home's registration bound to the home alone: its "local" folder is both the
  // requested and the registry home.
  [[nodiscard]] RegistrationBinding binding(bool may_change_autostart) const;
};

// Either copy absent is the generic failure; the copies are not compared.
[[nodiscard]] IoResult<HomeRegistrations> open_home_registrations(std::string_view home);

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
