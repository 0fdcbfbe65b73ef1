/*
 * Decides, from texts and protection summaries handed in, whether an install folder is left alone,
 * whether it and the data home pass the protection rules, and which code and detail a failed check
 * reports. Nothing here opens a file, and even the environment comes in through a lookup function.
 * Paths are compared as normalised texts: repair_roots prepares the roots, and
 * install_repair_skipped brings the folder into the same form before comparing.
 */
#include "daemon/runtime_check_rules.hpp"

#include <algorithm>
#include <array>

namespace vorn::desktop::daemon {
namespace {

using protection::PrincipalClass;
using runtime::RuntimeCheckCode;

constexpr std::string_view kUncPrefix = R"(\\?\UNC\)";
constexpr std::string_view kVerbatimPrefix = R"(\\?\)";

constexpr std::array<std::string_view, 5> kRootVariables = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                             "XDG_STATE_HOME", "XDG_CACHE_HOME"};
constexpr std::array<std::string_view, 6> kSystemRoots = {"/usr", "/usr/local", "/opt", "/etc", "/var", "/tmp"};

// The components of an absolute path: the root, then each name.
std::size_t component_count(std::string_view path) {
  std::size_t count = 1;
  bool in_name = false;
  // The path must not be empty, as substr(1) throws on an empty view; the caller tests for a
  // leading slash first. Repeated and trailing slashes add nothing: "/opt//vorn/" counts 3, for
  // the root, "opt" and "vorn".
  for (const char c : path.substr(1)) {
    if (c == '/') {
      in_name = false;
    } else if (!in_name) {
      in_name = true;
      ++count;
    }
  }
  return count;
}

// The folder holding `path` (normalised), or nothing for the root.
std::optional<std::string> parent_text(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || path.size() <= 1) return std::nullopt;
  // "/home/ann/app" gives "/home/ann" and "/app" gives "/". Normalising again drops the slash left
  // over from a doubled separator, as in "/home/ann//app".
  return normalised_path_text(slash == 0 ? "/" : std::string_view(path).substr(0, slash));
}

bool user_full_control(const protection::ProtectionSummary& summary) {
  // An inherit-only entry is passed over because it applies to the children and grants nothing on
  // the folder itself.
  return std::any_of(summary.entries.begin(), summary.entries.end(), [](const protection::AccessEntrySummary& e) {
    return e.kind == protection::EntryKind::Allowed && e.principal_class == PrincipalClass::CurrentUser &&
           e.full_control && !e.inherit_only;
  });
}

bool owner_only_with_full_access(const protection::ProtectionSummary& summary) {
  return summary.owner_only && user_full_control(summary);
}

// An allowed, explicit full-control entry of `holder` that files and sub-folders inherit.
bool explicit_inheritable_full_control(const protection::ProtectionSummary& summary, PrincipalClass holder) {
  // Both flags must be set on the same entry; one that reaches only files or only sub-folders does
  // not count.
  constexpr std::uint8_t kBoth = protection::kObjectInherit | protection::kContainerInherit;
  return std::any_of(summary.entries.begin(), summary.entries.end(), [&](const protection::AccessEntrySummary& e) {
    return e.kind == protection::EntryKind::Allowed && e.principal_class == holder && e.full_control &&
           !e.inherited && !e.inherit_only && (e.ace_flags & kBoth) == kBoth;
  });
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  if (path.starts_with(kUncPrefix)) return R"(\\)" + std::string(path.substr(kUncPrefix.size()));
  // In "\\?\C:\X" the prefix takes 4 characters, so the drive colon must stand at index 5. A
  // verbatim path without a drive letter keeps its prefix.
  if (path.starts_with(kVerbatimPrefix) && path.size() >= kVerbatimPrefix.size() + 2 &&
      path[kVerbatimPrefix.size() + 1] == ':') {
    return std::string(path.substr(kVerbatimPrefix.size()));
  }
  return std::string(path);
}

std::string_view runtime_check_code(RuntimeCheckCode kind, bool repair_denied) {
  if (kind == RuntimeCheckCode::HomeRepairFailed && repair_denied) return "runtime.home_repair_denied";
  return runtime::code_text(kind);
}

// The carried check error wins, even when it has no detail. Next comes a kind known from the
// error's class, given without detail. Only an error with neither takes the default kind, and then
// its display text is the detail.
CheckKindDetail kind_and_detail(const runtime::IoError& error, RuntimeCheckCode default_kind) {
  if (const runtime::RuntimeCheckError* carried = runtime::carried_check_error(error)) {
    return {carried->code, carried->detail};
  }
  if (const RuntimeCheckCode kind = runtime::class_of(error); kind != RuntimeCheckCode::Unknown) return {kind, {}};
  return {default_kind, runtime::display_text(error)};
}

RepairRoots repair_roots(const EnvironmentLookup& environment) {
  RepairRoots out;
  for (const std::string_view name : kRootVariables) {
    // A variable that is not set adds no root. HOME is looked up again below because the parent
    // rule needs it apart from the other roots.
    if (const auto value = environment(name)) out.roots.push_back(normalised_path_text(*value));
  }
  for (const std::string_view root : kSystemRoots) out.roots.emplace_back(root);
  if (const auto home = environment("HOME")) out.home = normalised_path_text(*home);
  return out;
}

std::string normalised_path_text(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::string out(path);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool install_repair_skipped(std::string_view install_folder, bool real_runtime_folder, const RepairRoots& roots) {
  // The test for a leading slash must come first, since component_count needs a text that is not
  // empty.
  if (!install_folder.starts_with('/') || component_count(install_folder) < 3 || !real_runtime_folder) return true;
  const std::string folder = normalised_path_text(install_folder);
  for (const std::string& root : roots.roots) {
    // The separator test keeps names that merely begin alike apart: "/home/ann/.local" is above
    // the root "/home/ann/.local/share", but "/home/ann/.loc" is not. The size test comes before
    // the index into the root.
    if (root == folder || (root.starts_with(folder) && root.size() > folder.size() &&
                           (root[folder.size()] == '/' || root[folder.size()] == '\\'))) {
      return true;
    }
  }
  // With HOME "/home/ann" this skips "/home/ann/vorn" but not "/home/ann/apps/vorn".
  return roots.home && parent_text(folder) == roots.home;
}

bool is_protected_install_folder(const protection::ProtectionSummary& summary) {
  if (!summary.dacl_protected) return false;
  // Stays false for an empty list, so a protected list without entries does not pass. Every entry
  // must be an allowed one of the three accepted principals; a single other entry fails the folder
  // at once.
  bool user_full = false;
  for (const auto& entry : summary.entries) {
    if (entry.kind != protection::EntryKind::Allowed) return false;
    if (entry.principal_class != PrincipalClass::CurrentUser && entry.principal_class != PrincipalClass::LocalSystem &&
        entry.principal_class != PrincipalClass::Administrators) {
      return false;
    }
    user_full = user_full ||
                (entry.principal_class == PrincipalClass::CurrentUser && entry.full_control && !entry.inherit_only);
  }
  return user_full;
}

InstallVerdict install_folder_verdict(const protection::ProtectionSummary& summary) {
  // Protection is judged before ownership, so a folder that meets the rule counts as Protected
  // whoever owns it.
  if (is_protected_install_folder(summary)) return InstallVerdict::Protected;
  return summary.owner_class == PrincipalClass::CurrentUser ? InstallVerdict::Repairable : InstallVerdict::NotOurs;
}

bool home_list_inheritable(const protection::ProtectionSummary& summary, AccessModel model) {
  if (model == AccessModel::Posix) return owner_only_with_full_access(summary);
  return summary.dacl_protected && explicit_inheritable_full_control(summary, PrincipalClass::CurrentUser) &&
         explicit_inheritable_full_control(summary, PrincipalClass::LocalSystem) &&
         explicit_inheritable_full_control(summary, PrincipalClass::Administrators);
}

bool profiles_list_fine(const protection::ProtectionSummary& summary, AccessModel model) {
  // A link passes before its list is looked at, under both access models.
  if (summary.reparse_point) return true;
  if (model == AccessModel::Posix) return owner_only_with_full_access(summary) || summary.mkdir_shape;
  return !summary.entries.empty() &&
         (summary.dacl_protected ||
          std::any_of(summary.entries.begin(), summary.entries.end(), [](const protection::AccessEntrySummary& e) {
           return e.kind == protection::EntryKind::Allowed && e.principal_class == PrincipalClass::CurrentUser &&
                  e.inherited && e.full_control;
          }));
}

}  // namespace vorn::desktop::daemon
