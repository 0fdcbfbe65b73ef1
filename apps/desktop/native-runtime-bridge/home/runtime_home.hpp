#pragma once

// The runtime home: where the default one lies, and creating or opening a home so
// that every folder on the way to it and its "local" record folder stay pinned
// while the runtime works in it. A home or "local" made by hand (owner rwx, nothing
// but read for others) is made owner-only in place; anything else that is not
// private is refused.

#include <string>
#include <string_view>

#include "protection/held_folder.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

using runtime::IoResult;

// $XDG_DATA_HOME/Vorn, else $HOME/.local/share/Vorn; the generic refusal unless
// that is a canonical absolute path.
[[nodiscard]] IoResult<std::string> default_runtime_home();

// Opens (creating when missing) the home and its "local" folder: a held folder
// whose leaf is "local".
[[nodiscard]] IoResult<protection::HeldFolder> create_runtime_home(std::string_view home);

// Creates the owner-only "cloud" and "device" folders; every failure is ignored
// (the operations that need them find them missing later).
void create_cloud_and_device_folders(const protection::HeldFolder& home);

}  // namespace vorn::home
