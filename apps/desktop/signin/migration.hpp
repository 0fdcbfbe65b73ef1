#pragma once

// The budget of the legacy sign-in journal's migration: one per running program,
// counting the runs that left auth-pending.bin for later.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/named_lock.hpp"
#include "signin/retry.hpp"

namespace vorn::desktop::signin {

inline constexpr std::string_view kMigrationBudgetLockName = "migration budget";
inline constexpr std::string_view kLegacyJournalFileName = "auth-pending.bin";

// Registered among the application's objects at set-up; its lock is held alone.
class MigrationBudget {
 public:
  MigrationBudget();
  [[nodiscard]] NamedLock<RetryPolicy>::Guard lock() { return policy_.lock_or_die(); }

 private:
  NamedLock<RetryPolicy> policy_;
};

enum class MigrationDeferral : std::uint8_t { Deferred, GivenUp };

// One run counted under the budget's lock. Within the budget: the retry line with
// next_in_ms=60000 (info) and the journal kept. Past it: the line with next_in_ms=0
// and " (giving up)" (warn) and auth-pending.bin of `home` removed, errors ignored.
MigrationDeferral signin_migrate_budget(MigrationBudget& budget, const std::filesystem::path& home,
                                        std::int64_t now_ms, std::string_view label);

}  // namespace vorn::desktop::signin
