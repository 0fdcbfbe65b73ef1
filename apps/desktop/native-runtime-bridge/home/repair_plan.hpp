#pragma once

// What a repair would do to one object, decided from its summary alone. On this
// platform a real summary only ever plans Unchanged; the other plans are decided
// here for summaries of the other platform's shapes.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "protection/summary.hpp"

namespace vorn::home {

struct PlanUnchanged {};
struct PlanRefuse {};
struct PlanRemoveLogonEntries {
  std::vector<std::size_t> positions;
};
struct PlanReplace {};
struct PlanTakeOwnership {};
struct PlanReplaceKeeping {};
using RepairPlan =
    std::variant<PlanUnchanged, PlanRefuse, PlanRemoveLogonEntries, PlanReplace, PlanTakeOwnership, PlanReplaceKeeping>;

// A grant the browser's sandbox adds in a profile's user data, which a repair keeps:
// an allowed entry for app containers or the runtime's capability that grants no
// more than data, attribute, execute, delete and read-control rights, or the
// denial of traverse to Everyone.
[[nodiscard]] bool is_sandbox_entry(const protection::AccessEntrySummary& entry);

// The shape an elevated administrator's object has; the number of sandbox
// entries (those with a kept principal) when it does.
[[nodiscard]] std::optional<std::size_t> is_replaceable_admin_owned(const protection::ProtectionSummary& summary,
                                                                    bool in_profile_user_data);
[[nodiscard]] RepairPlan plan_repair(const protection::ProtectionSummary& summary, bool in_profile_user_data);

// The order kept entries are passed and kept in: allowed before denied, then by
// principal bytes (a prefix first), then flags, then mask.
[[nodiscard]] bool kept_entry_before(const protection::AccessEntrySummary& a, const protection::AccessEntrySummary& b);

// The entries of `summary` a repair keeps (sandbox grants), in the kept-entry order.
[[nodiscard]] std::vector<protection::AccessEntrySummary> kept_entries(const protection::ProtectionSummary& summary);

// Whether a change made `after` of `before` as its plan asks: the checks a repair
// makes through its write handle before it counts as done.
[[nodiscard]] bool logon_entries_removed(const protection::ProtectionSummary& before,
                                         const protection::ProtectionSummary& after,
                                         const std::vector<std::size_t>& positions);
[[nodiscard]] bool replaced_private(const protection::ProtectionSummary& before,
                                    const protection::ProtectionSummary& after);
[[nodiscard]] bool ownership_taken(const protection::ProtectionSummary& before,
                                   const protection::ProtectionSummary& after);
// `kept`: the sandbox entries of `before` in the kept-entry order.
[[nodiscard]] bool replaced_keeping(const protection::ProtectionSummary& before,
                                    const protection::ProtectionSummary& after,
                                    const std::vector<protection::AccessEntrySummary>& kept);

}  // namespace vorn::home
