#pragma once

// The runtime home: where the default one lies, and creating or opening a home so
// that every folder on the way to it and its "local" record folder stay pinned
// while the runtime works in it. A home or "local" made by hand (owner rwx, nothing
// but read for others) is made owner-only in place; anything else that is not
// private is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "common/secret.hpp"
#include "home/home_inspection.hpp"
#include "protection/daemon_secret.hpp"
#include "protection/held_folder.hpp"
#include "protection/summary.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

using runtime::IoResult;

// The data home's default (platform::default_data_home): $XDG_DATA_HOME/Vorn, else
// $HOME/.local/share/Vorn; the generic refusal unless that is a canonical absolute
// path.
[[nodiscard]] IoResult<std::string> default_runtime_home();

// Opens (creating when missing) the home and its "local" folder: a held folder
// whose leaf is "local".
[[nodiscard]] IoResult<protection::HeldFolder> create_runtime_home(std::string_view home);

// Creates the owner-only "cloud" and "device" folders; every failure is ignored
// (the operations that need them find them missing later).
void create_cloud_and_device_folders(const protection::HeldFolder& home);

// Owner-only is the inheritable private form here: whether the home needs its
// access rewritten.
[[nodiscard]] bool has_inheritable_private_dacl(const protection::ProtectionSummary& summary);
[[nodiscard]] IoResult<bool> needs_permission_migration(const protection::ObjectHandle& home);

// Rewrites the home's access to the inheritable private form when needed. Never
// fails its caller: a failure is one line on standard error.
void migrate_data_folder_permissions(const protection::HeldFolder& home);

// The repair walk over the held home without administrator repairs, where a path
// left unrepaired ("repair_incomplete") counts as success.
[[nodiscard]] IoResult<void> repair_home_tolerant(const protection::HeldFolder& home);

// The bytes of runtime.json in the "local" folder of candidate `index`, the
// inspection re-checked before and after; nothing when the file does not exist, or
// when the candidate lacks a home or "local" or needs a repair.
[[nodiscard]] IoResult<std::optional<SecretBytes>> read_local_runtime_descriptor(const HomeInspection& inspection,
                                                                                 std::size_t index);

// The private-file walk of the protection layer, under the names the runtime's
// operations use.
using protection::check_private_target;
using protection::PrivateTarget;
[[nodiscard]] inline IoResult<void> walk_private_home(std::string_view home, std::string_view target) {
  return protection::check_daemon_file_protection(home, target);
}

}  // namespace vorn::home
