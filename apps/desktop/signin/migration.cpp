/*
 * Counts a run under the budget's lock and either keeps the old journal for later or deletes it.
 */
#include "signin/migration.hpp"

#include <chrono>
#include <system_error>

#include "platform/lock_ranks.hpp"

namespace vorn::desktop::signin {

MigrationBudget::MigrationBudget()
    : policy_(RankedName{kMigrationBudgetLockName, lock_ranks::kMigrationBudget}, RetryPolicy::migrate()) {}

MigrationDeferral signin_migrate_budget(MigrationBudget& budget, const std::filesystem::path& home,
                                        std::int64_t now_ms, std::string_view label) {
  auto policy = budget.lock();
  ++policy->attempt;
  // The run is counted before the test: with max_attempts at 3, runs 1 and 2 are deferred and run
  // 3 gives up, or an earlier one once deadline_ms is reached.
  if (policy->attempt < policy->max_attempts && now_ms < policy->deadline_ms) {
    log_retry_attempt(*policy, label, std::chrono::milliseconds(base_delay(*policy)));
    return MigrationDeferral::Deferred;
  }
  log_retry_attempt(*policy, label, std::nullopt);
  std::error_code ignored;
  std::filesystem::remove(home / kLegacyJournalFileName, ignored);
  return MigrationDeferral::GivenUp;
}

}  // namespace vorn::desktop::signin
