/*
 * Decides from an object's protection summary which repair it gets, and later judges from a before
 * and an after summary whether that repair had the planned effect. plan_repair tries the
 * administrator-owned shape first, through is_replaceable_admin_owned, and only then looks for
 * logon-session entries to remove. The four checks at the end each belong to one plan that changes
 * something; two of them run plan_repair on the result and accept it only when nothing is left to
 * plan. Nothing here touches the file system or keeps state, so a caller has to hold on to the
 * before summary.
 */
#include "home/repair_plan.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <tuple>

namespace vorn::home {

using protection::AccessEntrySummary;
using protection::EntryKind;
using protection::PrincipalClass;
using protection::ProtectionSummary;

namespace {

// Of the eight flag bits only 0x01, 0x02 and 0x10 pass this mask; the sandbox mask below lets 0x08
// pass as well.
constexpr std::uint8_t kForbiddenFlags = 0xEC;
constexpr std::uint8_t kSandboxForbiddenFlags = 0xE4;
// Tested after generic mapping: 0x40000000 becomes 0x120116, which shares no bit with this mask,
// while 0x10000000 becomes 0x1F01FF, which shares 0x0C0040 and is refused.
constexpr std::uint32_t kSandboxForbiddenRights = 0xFFECFE40;
constexpr std::uint32_t kTraverse = 0x20;
// S-1-1-0
constexpr std::array<std::uint8_t, 12> kEveryone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// The generic rights of a file's access mask mapped to the specific ones.
std::uint32_t map_generic_mask(std::uint32_t mask) {
  constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> kMapping = {
      {{0x80000000u, 0x120089u}, {0x40000000u, 0x120116u}, {0x20000000u, 0x1200A0u}, {0x10000000u, 0x1F01FFu}}};
  // The four generic bits are dropped and their specific rights added, so 0xA0000000 becomes
  // 0x120089 | 0x1200A0 = 0x1200A9. Without this a generic grant would slip past comparisons with
  // specific rights.
  std::uint32_t mapped = mask & 0x0FFFFFFFu;
  for (const auto& [generic, specific] : kMapping) {
    if (mask & generic) mapped |= specific;
  }
  return mapped;
}

bool private_class(PrincipalClass c) {
  return c == PrincipalClass::CurrentUser || c == PrincipalClass::LocalSystem || c == PrincipalClass::Administrators;
}

// Depends on the numeric order of PrincipalClass: the values 0 to 3 pass, so moving an enumerator
// changes which principals the shared rule accepts.
bool low_class(PrincipalClass c) { return static_cast<std::uint8_t>(c) <= 3; }

// The Shared rule without the object type, over the entries left.
bool shared_apart_from_type(const ProtectionSummary& s, const std::vector<const AccessEntrySummary*>& entries) {
  if (s.reparse_point || s.links != 1 || entries.empty()) return false;
  if (s.owner_class != PrincipalClass::CurrentUser && s.owner_class != PrincipalClass::Administrators) return false;
  bool full = false;
  for (const auto* e : entries) {
    if (e->kind != EntryKind::Allowed || !low_class(e->principal_class)) return false;
    // An inherit-only entry does not apply to the object itself, so it cannot supply the one
    // full-control grant needed here.
    full = full || (e->full_control && !e->inherit_only);
  }
  return full;
}

}  // namespace

bool is_sandbox_entry(const AccessEntrySummary& e) {
  if (!e.sid) return false;
  const std::uint32_t mapped = map_generic_mask(e.mask);
  if (e.kind == EntryKind::Allowed) {
    // Everyone is never accepted as an allowed sandbox grant, however small its rights; it counts
    // only in the denial below.
    return *e.sid != std::vector<std::uint8_t>(kEveryone.begin(), kEveryone.end()) &&
           (e.ace_flags & kSandboxForbiddenFlags) == 0 && (mapped & kSandboxForbiddenRights) == 0;
  }
  // The denial must match exactly: a mapped mask of 0x21, or any flag, makes it an ordinary entry.
  return e.kind == EntryKind::Denied && e.ace_flags == 0 &&
         *e.sid == std::vector<std::uint8_t>(kEveryone.begin(), kEveryone.end()) && mapped == kTraverse;
}

// A returned zero still means the shape fits, without sandbox entries, so callers must test the
// optional and not the number.
std::optional<std::size_t> is_replaceable_admin_owned(const ProtectionSummary& s, bool in_profile_user_data) {
  if (!s.caller_is_admin || s.owner_class != PrincipalClass::Administrators || s.reparse_point || s.links != 1) {
    return std::nullopt;
  }
  std::size_t kept = 0;
  std::size_t logon = 0;
  // explicit/inherited counts of user, LocalSystem, Administrators
  int counts[3][2] = {};
  for (const auto& e : s.entries) {
    // This test has to come first, because the rules below would reject a sandbox denial or an
    // inherit-only sandbox grant.
    if (in_profile_user_data && is_sandbox_entry(e)) {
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
  // One explicit and one inherited entry for the same principal are accepted; two of the same sort
  // are not.
  for (const auto& row : counts) {
    if (row[0] > 1 || row[1] > 1) return std::nullopt;
  }
  if (logon > 1 || kept > 8) return std::nullopt;
  const bool system = counts[1][0] + counts[1][1] > 0;
  const bool admins = counts[2][0] + counts[2][1] > 0;
  // Without sandbox entries both LocalSystem and Administrators must be present: user plus
  // LocalSystem alone does not fit. One kept entry lifts both demands.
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
    // A user who already has full control needs only the owner changed; the entries stay as they
    // are, sandbox grants included, which is what ownership_taken checks.
    if (user_full) return PlanTakeOwnership{};
    if (*kept > 0) return PlanReplaceKeeping{};
    return PlanReplace{};
  }
  std::vector<std::size_t> positions;
  std::vector<const AccessEntrySummary*> rest;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const auto& e = s.entries[i];
    // Positions index s.entries in its present order, so they are valid only against the same
    // list. A logon entry of another class stays in rest and is judged with the others.
    if (e.logon_session_form && e.principal_class == PrincipalClass::Other) {
      positions.push_back(i);
    } else {
      rest.push_back(&e);
    }
  }
  // Unchanged does not mean private: an object without logon entries ends here whatever its other
  // entries grant.
  if (positions.empty()) return PlanUnchanged{};
  for (const std::size_t i : positions) {
    const auto& e = s.entries[i];
    // One logon entry with flags, write access or full control refuses the whole object; the
    // harmless ones are not removed on their own.
    if (e.kind != EntryKind::Allowed || e.ace_flags != 0 || e.write_capable || e.full_control) return PlanRefuse{};
  }
  const bool user_full = std::any_of(rest.begin(), rest.end(), [](const AccessEntrySummary* e) {
    return e->principal_class == PrincipalClass::CurrentUser && e->full_control && !e->inherit_only;
  });
  // The shared rule is content with full control for any low class, so the user is tested
  // separately to keep the removal from locking the user out. The lambda can ignore the kind
  // because the shared rule demands that all remaining entries are allowed.
  if (!user_full || !shared_apart_from_type(s, rest)) return PlanRefuse{};
  return PlanRemoveLogonEntries{std::move(positions)};
}

// A missing sid compares as empty bytes and so sorts first within its kind. Allowed before denied
// follows from the numeric values of EntryKind.
bool kept_entry_before(const AccessEntrySummary& a, const AccessEntrySummary& b) {
  static const std::vector<std::uint8_t> kNone;
  const auto& sa = a.sid ? *a.sid : kNone;
  const auto& sb = b.sid ? *b.sid : kNone;
  const auto ka = static_cast<std::uint8_t>(a.kind);
  const auto kb = static_cast<std::uint8_t>(b.kind);
  return std::tie(ka, sa, a.ace_flags, a.mask) < std::tie(kb, sb, b.ace_flags, b.mask);
}

namespace {

bool is_kept(const AccessEntrySummary& e) { return is_sandbox_entry(e); }

// Ours, protected, one link, no link, the type unchanged.
bool owned_in_place(const ProtectionSummary& before, const ProtectionSummary& after) {
  return after.owner_class == PrincipalClass::CurrentUser && after.dacl_protected && !after.reparse_point &&
         after.links == 1 && after.directory == before.directory;
}

// Exactly the three private entries: the user, LocalSystem and Administrators, each
// allowed with full control, explicit and effective.
bool exactly_private_entries(const std::vector<const AccessEntrySummary*>& entries) {
  std::vector<PrincipalClass> classes;
  for (const auto* e : entries) {
    if (e->kind != EntryKind::Allowed || !e->full_control || e->inherited || e->inherit_only) return false;
    classes.push_back(e->principal_class);
  }
  // Sorting makes the order of the entries irrelevant, while the comparison still catches
  // duplicates: user, user, LocalSystem has three entries but does not match. The expected list
  // must stay in enumerator order.
  std::sort(classes.begin(), classes.end());
  return classes ==
         std::vector{PrincipalClass::CurrentUser, PrincipalClass::LocalSystem, PrincipalClass::Administrators};
}

// The pointers lead into s.entries and are valid only as long as that summary lives unchanged.
std::vector<const AccessEntrySummary*> entries_where(const ProtectionSummary& s, bool kept) {
  std::vector<const AccessEntrySummary*> out;
  for (const auto& e : s.entries) {
    if (is_kept(e) == kept) out.push_back(&e);
  }
  return out;
}

// Sorted key lists compare entries regardless of order but with their number, so a lost or doubled
// entry shows.
template <class Key>
std::vector<Key> sorted_keys(const std::vector<AccessEntrySummary>& entries, Key (*key)(const AccessEntrySummary&)) {
  std::vector<Key> keys;
  std::transform(entries.begin(), entries.end(), std::back_inserter(keys), key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

using ClassMask = std::tuple<PrincipalClass, std::uint32_t>;
ClassMask class_mask(const AccessEntrySummary& e) { return {e.principal_class, e.mask}; }
using EntryKey = std::tuple<EntryKind, PrincipalClass, std::uint8_t, std::uint32_t>;
EntryKey entry_key(const AccessEntrySummary& e) { return {e.kind, e.principal_class, e.ace_flags, e.mask}; }

bool unchanged_plan(const ProtectionSummary& after) {
  // Passing false means no entry is counted as a sandbox grant when the result is planned again.
  return std::holds_alternative<PlanUnchanged>(plan_repair(after, false));
}

}  // namespace

std::vector<AccessEntrySummary> kept_entries(const ProtectionSummary& summary) {
  std::vector<AccessEntrySummary> kept;
  std::copy_if(summary.entries.begin(), summary.entries.end(), std::back_inserter(kept), is_kept);
  std::sort(kept.begin(), kept.end(), kept_entry_before);
  return kept;
}

bool logon_entries_removed(const ProtectionSummary& before, const ProtectionSummary& after,
                           const std::vector<std::size_t>& positions) {
  std::vector<AccessEntrySummary> left;
  for (std::size_t i = 0; i < before.entries.size(); ++i) {
    // With entries A, L, B and positions {1}, A and B are left, and the after list must match
    // those two.
    if (std::find(positions.begin(), positions.end(), i) == positions.end()) left.push_back(before.entries[i]);
  }
  return after.owner_class == before.owner_class && after.dacl_protected == before.dacl_protected &&
         sorted_keys(after.entries, class_mask) == sorted_keys(left, class_mask) && unchanged_plan(after);
}

bool replaced_private(const ProtectionSummary& before, const ProtectionSummary& after) {
  std::vector<const AccessEntrySummary*> all;
  for (const auto& e : after.entries) all.push_back(&e);
  return owned_in_place(before, after) && exactly_private_entries(all) && unchanged_plan(after);
}

bool ownership_taken(const ProtectionSummary& before, const ProtectionSummary& after) {
  return after.owner_class == PrincipalClass::CurrentUser && after.dacl_protected == before.dacl_protected &&
         after.directory == before.directory && !after.reparse_point && after.links == 1 &&
         sorted_keys(after.entries, entry_key) == sorted_keys(before.entries, entry_key);
}

bool replaced_keeping(const ProtectionSummary& before, const ProtectionSummary& after,
                      const std::vector<AccessEntrySummary>& kept) {
  // With no allowed entry the range below is empty and the order test passes, but the
  // private-entries test then fails.
  const auto first_allowed = std::find_if(after.entries.begin(), after.entries.end(),
                                          [](const AccessEntrySummary& e) { return e.kind == EntryKind::Allowed; });
  const bool denied_first = std::none_of(first_allowed, after.entries.end(), [](const AccessEntrySummary& e) {
    return e.kind == EntryKind::Denied;
  });
  const auto now_kept = kept_entries(after);
  // The four-iterator form also compares lengths; both lists must be in kept-entry order, since
  // they are compared pair by pair.
  const bool same_kept = std::equal(now_kept.begin(), now_kept.end(), kept.begin(), kept.end(),
                                    [](const AccessEntrySummary& a, const AccessEntrySummary& b) {
                                      return a.kind == b.kind && a.sid == b.sid && a.ace_flags == b.ace_flags &&
                                             a.mask == b.mask;
                                    });
  return owned_in_place(before, after) && exactly_private_entries(entries_where(after, false)) && same_kept &&
         after.entries.size() == kept.size() + 3 && denied_first;
}

}  // namespace vorn::home
