// The legacy journal migration's budget over a real folder: the lines the retry
// logger writes for each deferred run, and the journal removed when it gives up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capture_log.hpp"
#include "signin/migration.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::signin {
namespace {

using ::testing::ElementsAre;

// auth-pending.bin in `temp`, holding some text.
std::filesystem::path journal_in(const TempFolder& temp) {
  const std::filesystem::path journal = temp.path() / kLegacyJournalFileName;
  // The stream is a temporary that ends with this statement, so the text is written and the file
  // closed before the path is returned.
  std::ofstream(journal) << "kept";
  return journal;
}

TEST(MigrationBudget, four_runs_defer_and_the_fifth_gives_up_removing_the_journal) {
  const TempFolder temp;
  const std::filesystem::path journal = journal_in(temp);
  CapturedLog log;
  // Counts the runs across calls, so the loop and the fifth call have to share this one object. A
  // new budget would start again at attempt 1.
  MigrationBudget budget;
  for (int run = 1; run <= 4; ++run) {
    EXPECT_EQ(signin_migrate_budget(budget, temp.path(), 1000, "refresh_deferred"), MigrationDeferral::Deferred);
    EXPECT_TRUE(std::filesystem::exists(journal)) << run;
  }
  // The arguments are the same as in the four runs before, time included, so the count alone turns
  // this run into a give-up.
  EXPECT_EQ(signin_migrate_budget(budget, temp.path(), 1000, "refresh_deferred"), MigrationDeferral::GivenUp);
  EXPECT_FALSE(std::filesystem::exists(journal));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0], "INFO  vorn_desktop_lib::retry: step=migrate attempt=1/5 result=refresh_deferred next_in_ms=60000");
  EXPECT_EQ(lines[3], "INFO  vorn_desktop_lib::retry: step=migrate attempt=4/5 result=refresh_deferred next_in_ms=60000");
  // A deferral announces a fixed wait of 60000 ms at level INFO; giving up announces 0 at level
  // WARN.
  EXPECT_EQ(lines[4],
            "WARN  vorn_desktop_lib::retry: step=migrate attempt=5/5 result=refresh_deferred next_in_ms=0 (giving up)");
}

TEST(MigrationBudget, the_first_read_failure_keeps_the_journal) {
  const TempFolder temp;
  const std::filesystem::path journal = journal_in(temp);
  CapturedLog log;
  MigrationBudget budget;
  // A read failure takes from the same budget of five as a deferred refresh, so the first one
  // leaves the journal for a later run.
  EXPECT_EQ(signin_migrate_budget(budget, temp.path(), 0, "read_failed"), MigrationDeferral::Deferred);
  EXPECT_TRUE(std::filesystem::exists(journal));
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO  vorn_desktop_lib::retry: step=migrate attempt=1/5 result=read_failed next_in_ms=60000"));
}

}  // namespace
}  // namespace vorn::desktop::signin
