#pragma once

// The rules of the runtime checks before a daemon start, as pure functions: the
// verbatim path prefix, the code of a runtime check kind, which install folders the
// repair leaves alone, and the verdict over an install folder's protection.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protection/summary.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::desktop::daemon {

// "\\?\UNC\srv\share" becomes "\\srv\share" and "\\?\C:\X" becomes "C:\X"; any other
// text, a POSIX path included, comes back unchanged.
[[nodiscard]] std::string strip_verbatim_prefix(std::string_view path);

// The code of a runtime check kind; kind 7 is "runtime.home_repair_denied" when the
// error's diagnosis names the reason "repair_denied".
[[nodiscard]] std::string_view runtime_check_code(runtime::RuntimeCheckCode kind, bool repair_denied);

// What the repair compares install folders with: the well-known roots (HOME, the
// four XDG base folders where set, and the fixed system folders) and HOME itself,
// all normalised.
struct RepairRoots {
  std::vector<std::string> roots;
  std::optional<std::string> home;
};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] RepairRoots repair_roots(const EnvironmentLookup& environment);

// Trailing separators removed, ASCII letters lower-cased: a comparison of these
// texts can only add skips.
[[nodiscard]] std::string normalised_path_text(std::string_view path);

// Whether the repair leaves `install_folder` alone: not absolute, fewer than three
// components (the root and two names), no real "runtime" folder in it, a well-known
// root itself or a folder above one, or a folder whose parent is HOME.
[[nodiscard]] bool install_repair_skipped(std::string_view install_folder, bool real_runtime_folder,
                                          const RepairRoots& roots);

enum class InstallVerdict : std::uint8_t {
  Protected,   // nothing inherited, no deny or unsupported entry, the user's full access to the folder itself,
               // and nobody but the user, LocalSystem and Administrators
  NotOurs,     // not protected, and owned by someone else
  Repairable,  // not protected, and ours
};

[[nodiscard]] bool is_protected_install_folder(const protection::ProtectionSummary& summary);
[[nodiscard]] InstallVerdict install_folder_verdict(const protection::ProtectionSummary& summary);

}  // namespace vorn::desktop::daemon
