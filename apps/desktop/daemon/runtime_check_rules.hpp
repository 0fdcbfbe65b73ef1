#pragma once

// The rules of the runtime checks, as pure functions: the verbatim path prefix, the
// code of a runtime check kind and the kind and detail an error gives, which install
// folders the repair leaves alone, the verdict over an install folder's protection,
// and the diagnostics' rules over the inheritance of the data home's protection.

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

// What a failed check reports of its error: the kind and the detail (which may be
// absent) of the runtime check error it carries; otherwise `default_kind` with the
// error's display text.
struct CheckKindDetail {
  runtime::RuntimeCheckCode kind = runtime::RuntimeCheckCode::Unknown;
  std::optional<std::string> detail;
};
[[nodiscard]] CheckKindDetail kind_and_detail(const runtime::IoError& error, runtime::RuntimeCheckCode default_kind);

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

// Where a summary's facts come from. On Windows the rules read the access entries; a
// POSIX summary has nothing inherited, so its shape facts stand for the Windows
// tests: owner-only for a protected, inheritable private list, and the mkdir shape
// for a folder that inherited the user's full control.
enum class AccessModel : std::uint8_t { Windows, Posix };

// The data home passes its protection on: a protected list with an allowed, explicit
// full-control entry inherited by files and sub-folders for each of the current
// user, LocalSystem and Administrators (POSIX: an owner-only folder whose owner has
// full access).
[[nodiscard]] bool home_list_inheritable(const protection::ProtectionSummary& summary, AccessModel model);

// The home's "profiles" folder, once opened and inspected, keeps what the home passes
// on: a link, a protected list, or an inherited full-control entry of the current
// user, never an empty list (POSIX: a link, an owner-only folder whose owner has
// full access, or the mkdir shape).
[[nodiscard]] bool profiles_list_fine(const protection::ProtectionSummary& summary, AccessModel model);

}  // namespace vorn::desktop::daemon
