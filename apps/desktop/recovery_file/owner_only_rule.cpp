/*
 * Decides from a finished FileAclReport alone, without touching the file system, whether an object
 * counts as owner-only.
 */
#include <algorithm>

#include "recovery_file/private_file.hpp"

namespace vorn::desktop::recovery_file {

bool is_owner_only(const FileAclReport& report) {
  if (!report.owner_is_current_user || !report.dacl_protected || report.reparse_point) return false;
  if (!report.directory && report.link_count != 1) return false;
  const bool entries_full = std::all_of(report.aces.begin(), report.aces.end(), [](const AceSummary& ace) {
    return ace.allow && !ace.inherited && ace.full_access;
  });
  if (!entries_full) return false;
  const auto named = [&](AcePrincipal principal) {
    return std::count_if(report.aces.begin(), report.aces.end(),
                         [&](const AceSummary& ace) { return ace.principal == principal; });
  };
  const auto users = named(AcePrincipal::current_user);
  const auto systems = named(AcePrincipal::local_system);
  // The size test rejects entries of other principals: user plus LocalSystem gives 1 + 1 == 2,
  // while an added administrators entry makes the size 3. An empty list passes all_of but fails
  // users == 1.
  return users == 1 && systems <= 1 && report.aces.size() == static_cast<std::size_t>(users + systems);
}

}  // namespace vorn::desktop::recovery_file
