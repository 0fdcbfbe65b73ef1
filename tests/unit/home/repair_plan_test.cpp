/*
 * Tests the decisions of a repair on hand-built access summaries, without touching a real object.
 * A plan is chosen from the owner, the entries, the link count and whether the path is profile
 * data; a second set of functions then compares the summaries before and after to decide whether
 * that plan took effect. Entries that a replacement must carry over are picked by
 * is_sandbox_entry, and kept_entry_before gives them a fixed order. The small builders make
 * typical entries, and the cases vary them one property at a time.
 */
#include "home/repair_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace vorn;
using protection::AccessEntrySummary;
using protection::EntryKind;
using protection::PrincipalClass;
using protection::ProtectionSummary;

namespace {

// An inherited entry differs from an explicit one both in the inherited field and in ace_flags
// (0x13 against 0x03), so a comparison of whole entries tells the two apart.
AccessEntrySummary full(PrincipalClass c, bool inherited = false) {
  AccessEntrySummary e;
  e.principal_class = c;
  e.full_control = e.write_capable = e.control_capable = true;
  e.inherited = inherited;
  e.ace_flags = inherited ? 0x13 : 0x03;
  e.mask = 0x1F01FF;
  return e;
}

// The default class, Other, stands for another session's entry; LogonSession stands for the
// caller's own. Rights to write are left off, and a case that needs them sets them itself.
AccessEntrySummary logon(PrincipalClass c = PrincipalClass::Other) {
  AccessEntrySummary e;
  e.principal_class = c;
  e.logon_session_form = true;
  e.mask = 0x1200A9;
  return e;
}

// Only the last SID byte varies, so sandbox(1) and sandbox(2) are two principals alike in
// everything else.
AccessEntrySummary sandbox(std::uint8_t last, EntryKind kind = EntryKind::Allowed) {
  AccessEntrySummary e;
  e.principal_class = PrincipalClass::Other;
  e.kind = kind;
  e.sid = std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 15, last};
  e.mask = 0x1200A9;
  return e;
}

// Everyone denied traverse.
AccessEntrySummary everyone_denial(std::uint32_t mask = 0x20) {
  AccessEntrySummary e;
  e.kind = EntryKind::Denied;
  e.sid = std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  e.mask = mask;
  return e;
}

ProtectionSummary admin_owned(std::vector<AccessEntrySummary> entries) {
  ProtectionSummary s;
  s.caller_is_admin = true;
  s.owner_class = PrincipalClass::Administrators;
  s.entries = std::move(entries);
  return s;
}

// Leaves the owner and the administrator flag at their defaults, which the cases below treat as an
// object the caller already owns.
ProtectionSummary user_owned(std::vector<AccessEntrySummary> entries) {
  ProtectionSummary s;
  s.entries = std::move(entries);
  return s;
}

// The name is looked up by the variant's index, so the list must keep the order of the
// alternatives in RepairPlan. The positions to remove are added after it, as in
// "RemoveLogonEntries 0 2".
std::string plan_name(const home::RepairPlan& plan) {
  constexpr const char* kNames[] = {"Unchanged", "Refuse", "RemoveLogonEntries", "Replace", "TakeOwnership",
                                    "ReplaceKeeping"};
  std::string name = kNames[plan.index()];
  if (const auto* remove = std::get_if<home::PlanRemoveLogonEntries>(&plan)) {
    for (const auto p : remove->positions) name += " " + std::to_string(p);
  }
  return name;
}

}  // namespace

TEST(RepairPlan, Table) {
  const PrincipalClass U = PrincipalClass::CurrentUser, S = PrincipalClass::LocalSystem,
                       A = PrincipalClass::Administrators;
  // On its own this pair of entries plans Replace. Each variant changes one fact, so an Unchanged
  // result can be put down to that fact alone.
  auto not_admin = admin_owned({full(S), full(A)});
  not_admin.caller_is_admin = false;
  auto linked = admin_owned({full(S), full(A)});
  linked.links = 2;
  // An inherit-only entry applies to children and not to the object itself, so it does not count
  // as full control for the user.
  auto inherit_only = full(U);
  inherit_only.inherit_only = true;
  auto writable_logon = logon();
  writable_logon.write_capable = true;
  // Positions are indexes into the summary's entries: with logon entries before and after the
  // user's, 0 and 2 are removed. Removal is refused when what remains would lack the user's full
  // control or still hold a foreign entry.
  const struct {
    const char* name;
    ProtectionSummary summary;
    bool in_profile;
    std::string expected;
  } cases[] = {
      {"private, ours", user_owned({full(U), full(S), full(A)}), false, "Unchanged"},
      {"admin-owned with the user's full control", admin_owned({full(U), full(S), full(A)}), false, "TakeOwnership"},
      {"admin-owned without the user", admin_owned({full(S), full(A)}), false, "Replace"},
      {"admin-owned, sandbox entries in profile data", admin_owned({full(S), sandbox(1)}), true, "ReplaceKeeping"},
      {"sandbox entries outside profile data", admin_owned({full(S), full(A), sandbox(1)}), false, "Unchanged"},
      {"admin-owned, caller not elevated", not_admin, false, "Unchanged"},
      {"admin-owned, two links", linked, false, "Unchanged"},
      {"admin-owned, two explicit user entries", admin_owned({full(U), full(U), full(S), full(A)}), false,
       "Unchanged"},
      {"admin-owned, LocalSystem without Administrators", admin_owned({full(S)}), false, "Unchanged"},
      {"admin-owned, no LocalSystem, nothing kept", admin_owned({full(A)}), false, "Unchanged"},
      {"other session's read entry", user_owned({full(U), logon(), full(S)}), false, "RemoveLogonEntries 1"},
      {"two other sessions' entries", user_owned({logon(), full(U), logon()}), false, "RemoveLogonEntries 0 2"},
      {"own session's entry is kept", user_owned({full(U), logon(PrincipalClass::LogonSession)}), false,
       "Unchanged"},
      {"other session may write", user_owned({full(U), writable_logon}), false, "Refuse"},
      {"no full control left for the user", user_owned({inherit_only, logon()}), false, "Refuse"},
      {"a foreign entry left", user_owned({full(U), logon(), full(PrincipalClass::Other)}), false, "Refuse"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_name(home::plan_repair(c.summary, c.in_profile)), c.expected) << c.name;
}

TEST(RepairPlan, KeptEntryOrder) {
  // Dropping the last byte leaves a SID that is a true prefix of sandbox(1)'s, to show that the
  // shorter one sorts first.
  auto prefix = sandbox(1);
  prefix.sid->pop_back();
  std::vector<AccessEntrySummary> entries = {sandbox(2, EntryKind::Denied), sandbox(2), sandbox(1), prefix};
  auto flagged = sandbox(1);
  flagged.ace_flags = 0x03;
  entries.push_back(flagged);
  // The input starts far from sorted. In the result the last SID byte 1 comes before 2, flags 0
  // before 0x03 for the same principal, and allowed before denied.
  std::sort(entries.begin(), entries.end(), home::kept_entry_before);
  EXPECT_EQ(entries[0], prefix);
  EXPECT_EQ(entries[1], sandbox(1));
  EXPECT_EQ(entries[2], flagged);
  EXPECT_EQ(entries[3], sandbox(2));
  EXPECT_EQ(entries[4], sandbox(2, EntryKind::Denied));
}

// What a repair accepts as its plan's result, read through the write handle.
TEST(RepairPlan, VerifiesTheResultOfEachPlan) {
  const PrincipalClass U = PrincipalClass::CurrentUser, S = PrincipalClass::LocalSystem,
                       A = PrincipalClass::Administrators;
  auto admin_after = user_owned({full(U), full(S), full(A)});
  admin_after.owner_class = A;
  const auto with_logon = user_owned({full(U), logon(), full(S)});
  auto changed_mask = full(U);
  changed_mask.mask = 0x1200A9;
  // The {1} is the position in the summary before the repair. That entry must be gone and the
  // others unchanged: the third check fails because the user's mask differs.
  EXPECT_TRUE(home::logon_entries_removed(with_logon, user_owned({full(U), full(S)}), {1}));
  EXPECT_FALSE(home::logon_entries_removed(with_logon, with_logon, {1}));
  EXPECT_FALSE(home::logon_entries_removed(with_logon, user_owned({changed_mask, full(S)}), {1}));

  const auto replaceable = admin_owned({full(S), full(A)});
  // The order of the three entries does not matter. The checks after it fail for an owner still
  // Administrators, an inherited entry and a doubled one.
  EXPECT_TRUE(home::replaced_private(replaceable, user_owned({full(A), full(U), full(S)})));
  EXPECT_FALSE(home::replaced_private(replaceable, admin_after));
  EXPECT_FALSE(home::replaced_private(replaceable, user_owned({full(U), full(S), full(A, true)})));
  EXPECT_FALSE(home::replaced_private(replaceable, user_owned({full(U), full(S), full(A), full(A)})));

  const auto inherited = admin_owned({full(U, true), full(S, true), full(A, true), logon()});
  auto taken = inherited;
  taken.owner_class = U;
  EXPECT_TRUE(home::ownership_taken(inherited, taken));
  // Swaps the inherited user entry for an explicit one with the same rights. Taking ownership may
  // change the owner only, so this must not pass.
  taken.entries[0] = full(U);
  EXPECT_FALSE(home::ownership_taken(inherited, taken));

  const auto sandboxed = admin_owned({full(S), sandbox(1), everyone_denial()});
  const auto kept = home::kept_entries(sandboxed);
  // Full control for LocalSystem is not among the kept entries; the sandbox entry and the denial
  // of Everyone are.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], sandbox(1));
  const auto keeping = [&](std::vector<AccessEntrySummary> entries) {
    return home::replaced_keeping(sandboxed, user_owned(std::move(entries)), kept);
  };
  // The denial has to stand ahead of the allowed entries. The cases after it move it to the end,
  // lose the sandbox entry, or put a foreign principal in the place of Administrators.
  EXPECT_TRUE(keeping({everyone_denial(), full(U), full(S), full(A), sandbox(1)}));
  EXPECT_FALSE(keeping({full(U), full(S), full(A), sandbox(1), everyone_denial()}));
  EXPECT_FALSE(keeping({everyone_denial(), full(U), full(S), full(A)}));
  EXPECT_FALSE(keeping({everyone_denial(), full(U), full(S), full(PrincipalClass::Other), sandbox(1)}));
}

TEST(RepairPlan, SandboxEntries) {
  // Takes the entry by value, so each case gets a changed copy. The flags go back to 0 unless
  // given.
  const auto with = [](AccessEntrySummary e, std::uint32_t mask, std::uint8_t flags = 0) {
    e.mask = mask;
    e.ace_flags = flags;
    return e;
  };
  AccessEntrySummary no_sid = sandbox(1);
  no_sid.sid.reset();
  // An allowed entry may hold a range of masks and the flags 0x13, while the denial must match
  // exactly: mask 0x21 instead of 0x20, or the flag 0x10, is enough to turn it down.
  const struct {
    const char* name;
    AccessEntrySummary entry;
    bool expected;
  } cases[] = {
      {"read and execute", sandbox(1), true},
      {"generic read, mapped", with(sandbox(1), 0x80000000u), true},
      {"write data and delete", with(sandbox(1), 0x10006), true},
      {"inherited to sub-folders", with(sandbox(1), 0x1200A9, 0x13), true},
      {"generic all", with(sandbox(1), 0x10000000u), false},
      {"change permissions", with(sandbox(1), 0x40000), false},
      {"delete child", with(sandbox(1), 0x40), false},
      {"no propagation", with(sandbox(1), 0x1200A9, 0x04), false},
      {"audit flag", with(sandbox(1), 0x1200A9, 0x40), false},
      {"no kept principal", no_sid, false},
      {"Everyone denied traverse", everyone_denial(), true},
      {"Everyone denied more", everyone_denial(0x21), false},
      {"Everyone denied, inherited", with(everyone_denial(), 0x20, 0x10), false},
      {"another principal denied", sandbox(1, EntryKind::Denied), false},
  };
  for (const auto& c : cases) EXPECT_EQ(home::is_sandbox_entry(c.entry), c.expected) << c.name;
}
