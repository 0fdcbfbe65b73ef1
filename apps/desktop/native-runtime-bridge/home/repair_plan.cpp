#include "home/repair_plan.hpp"

#include <algorithm>
#include <tuple>

namespace vorn::home {

using protection::AccessEntrySummary;
using protection::EntryKind;
using protection::PrincipalClass;
using protection::ProtectionSummary;

namespace {

constexpr std::uint8_t kForbiddenFlags = 0xEC;

bool private_class(PrincipalClass c) {
  return c == PrincipalClass::CurrentUser || c == PrincipalClass::LocalSystem || c == PrincipalClass::Administrators;
}

bool low_class(PrincipalClass c) { return static_cast<std::uint8_t>(c) <= 3; }

// The Shared rule without the object type, over the entries left.
bool shared_apart_from_type(const ProtectionSummary& s, const std::vector<const AccessEntrySummary*>& entries) {
  if (s.reparse_point || s.links != 1 || entries.empty()) return false;
  if (s.owner_class != PrincipalClass::CurrentUser && s.owner_class != PrincipalClass::Administrators) return false;
  bool full = false;
  for (const auto* e : entries) {
    if (e->kind != EntryKind::Allowed || !low_class(e->principal_class)) return false;
    full = full || (e->full_control && !e->inherit_only);
  }
  return full;
}

}  // namespace

std::optional<std::size_t> is_replaceable_admin_owned(const ProtectionSummary& s, bool in_profile_user_data) {
  if (!s.caller_is_admin || s.owner_class != PrincipalClass::Administrators || s.reparse_point || s.links != 1) {
    return std::nullopt;
  }
  std::size_t kept = 0;
  std::size_t logon = 0;
  // explicit/inherited counts of user, LocalSystem, Administrators
  int counts[3][2] = {};
  for (const auto& e : s.entries) {
    if (in_profile_user_data && e.sid) {
      ++kept;
      continue;
    }
    if (e.kind != EntryKind::Allowed || (e.ace_flags & kForbiddenFlags) != 0 || e.inherit_only) return std::nullopt;
    if (e.logon_session_form) {
      if (e.ace_flags != 0 || e.write_capable || e.full_control) return std::nullopt;
      ++logon;
      continue;
    }
    if (!private_class(e.principal_class) || !e.full_control) return std::nullopt;
    const int row = e.principal_class == PrincipalClass::CurrentUser ? 0
                    : e.principal_class == PrincipalClass::LocalSystem ? 1
                                                                        : 2;
    ++counts[row][e.inherited ? 1 : 0];
  }
  for (const auto& row : counts) {
    if (row[0] > 1 || row[1] > 1) return std::nullopt;
  }
  if (logon > 1 || kept > 8) return std::nullopt;
  const bool system = counts[1][0] + counts[1][1] > 0;
  const bool admins = counts[2][0] + counts[2][1] > 0;
  if (!system && kept == 0) return std::nullopt;
  if (system && !admins && kept == 0) return std::nullopt;
  return kept;
}

RepairPlan plan_repair(const ProtectionSummary& s, bool in_profile_user_data) {
  if (const auto kept = is_replaceable_admin_owned(s, in_profile_user_data)) {
    const bool user_full = std::any_of(s.entries.begin(), s.entries.end(), [](const AccessEntrySummary& e) {
      return e.principal_class == PrincipalClass::CurrentUser && e.kind == EntryKind::Allowed && e.full_control &&
             !e.inherit_only;
    });
    if (user_full) return PlanTakeOwnership{};
    if (*kept > 0) return PlanReplaceKeeping{};
    return PlanReplace{};
  }
  std::vector<std::size_t> positions;
  std::vector<const AccessEntrySummary*> rest;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const auto& e = s.entries[i];
    if (e.logon_session_form && e.principal_class == PrincipalClass::Other) {
      positions.push_back(i);
    } else {
      rest.push_back(&e);
    }
  }
  if (positions.empty()) return PlanUnchanged{};
  for (const std::size_t i : positions) {
    const auto& e = s.entries[i];
    if (e.kind != EntryKind::Allowed || e.ace_flags != 0 || e.write_capable || e.full_control) return PlanRefuse{};
  }
  const bool user_full = std::any_of(rest.begin(), rest.end(), [](const AccessEntrySummary* e) {
    return e->principal_class == PrincipalClass::CurrentUser && e->full_control && !e->inherit_only;
  });
  if (!user_full || !shared_apart_from_type(s, rest)) return PlanRefuse{};
  return PlanRemoveLogonEntries{std::move(positions)};
}

bool kept_entry_before(const AccessEntrySummary& a, const AccessEntrySummary& b) {
  static const std::vector<std::uint8_t> kNone;
  const auto& sa = a.sid ? *a.sid : kNone;
  const auto& sb = b.sid ? *b.sid : kNone;
  const auto ka = static_cast<std::uint8_t>(a.kind);
  const auto kb = static_cast<std::uint8_t>(b.kind);
  return std::tie(ka, sa, a.ace_flags, a.mask) < std::tie(kb, sb, b.ace_flags, b.mask);
}

}  // namespace vorn::home
