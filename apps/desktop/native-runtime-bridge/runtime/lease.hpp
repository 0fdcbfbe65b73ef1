#pragma once

// The admitted daemon's lease on its runtime home. A process holds at most one,
// in the process-wide slot; it keeps the home's runtime lock for as long as it
// exists, so neither set-up nor a second daemon can enter the home. Every home
// operation re-checks it first, and a failed check revokes it for good.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/named_lock.hpp"
#include "home/current_process.hpp"
#include "home/runtime_lock.hpp"
#include "installed_files/installed_runtime.hpp"
#include "protection/held_folder.hpp"
#include "records/descriptor.hpp"
#include "records/enums.hpp"
#include "records/instance.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::runtime {

struct RuntimeLease {
  installed_files::InstalledRuntime installed;
  records::RuntimeDescriptor descriptor;
  protection::HeldFolder home;  // the home's "local" folder
  home::CurrentProcess process;
  std::string generation;
  std::optional<records::RuntimeInstance> instance;  // set once the listener is published
  home::RuntimeLock lock;
  bool revoked = false;
};

using ProcessLease = NamedLock<std::optional<RuntimeLease>>;
[[nodiscard]] ProcessLease& process_lease();

inline constexpr std::string_view kLeasePoisoned = "lease state poisoned";

// Stores the lease in the empty slot; on failure the lease is released.
[[nodiscard]] IoResult<void> install_process_lease(RuntimeLease lease);
// Empties the slot and releases its lease; an empty slot is no error.
[[nodiscard]] IoResult<void> release_process_lease();

// PermissionDenied `message` named `check`: a step that failed plainly.
[[nodiscard]] IoError plain_failure(std::string_view message, FixedText check);

// The payload, the home's "local" folder, its lock file, its registration and the
// published instance are still the lease's. The caller holds the slot.
[[nodiscard]] IoResult<void> verify_runtime_lease(const RuntimeLease& lease);

// The lease in the locked slot after verify_runtime_lease, which revokes it on
// failure: "lease.absent" for an empty slot.
[[nodiscard]] IoResult<void> check_held_lease(ProcessLease::Guard& slot);

// Whether the arguments (the program path first) name a start mode the lifecycle
// allows: none unless persistent, the manual flag for manual, the service or
// persistent flag for persistent; a second flag or an unknown one never.
[[nodiscard]] bool start_mode_allows(records::Lifecycle lifecycle, const std::vector<std::string>& args);

// Admits the daemon of `payload_root` to `home` and stores its lease.
[[nodiscard]] IoResult<void> admit_daemon(std::string_view payload_root, std::string_view home);

// runtimePrepare's admission and the home's repair, leaving the lease stored; a
// failed repair gives it up again. The operation then starts the native peer.
[[nodiscard]] IoResult<records::PreparedRuntime> prepare_runtime(std::string_view home);

}  // namespace vorn::runtime
