// The daemon logout baseline over a real device store folder, the command-line
// logout note and the hand-over blocker, with the lines they log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capture_log.hpp"
#include "secret_store_home.hpp"
#include "session/session_manager.hpp"
#include "session/signout_debts.hpp"

namespace vorn::desktop::session {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how sign-out facts are stored, parsed and reported, with the log captured so that silence
// is tested as strictly as a warning. The baseline tests write a file through the fixture's home,
// read it back through the code under test and compare value and log lines together. An absent,
// unreadable or malformed baseline reads as unset, and only absence is silent. The remaining tests
// use a SessionManager with few parts set and look at two values it keeps behind named locks.
constexpr std::string_view kDamaged =
    "WARN  vorn_desktop_lib::session: the daemon logout baseline is damaged; treating it as unset";

// read() goes through the parser under test, while stored() opens the same file and returns its
// text unparsed, so a write can be checked without relying on the parser.
class Baselines : public ::testing::Test {
 protected:
  [[nodiscard]] std::optional<std::uint64_t> read() const {
    return read_daemon_logout_baseline(home_.folder(), home_.protector());
  }
  // An unreadable file and an absent one both give nullopt, so tests that care about absence check
  // the file as well.
  [[nodiscard]] std::optional<std::string> stored() const {
    auto plaintext = device::read_secret_store_file(home_.folder(), kDaemonLogoutBaselineFileName, false,
                                                    home_.protector());
    if (!plaintext || !*plaintext) return std::nullopt;
    return std::string((*plaintext)->view());
  }

  vorn::test::SecretStoreHome home_;
};

TEST_F(Baselines, reads_plain_decimal_digits_with_an_optional_plus_and_nothing_else) {
  // The last accepted value is 2^64 - 1. One more, 18446744073709551616, must read as unset and
  // not wrap to 0 or stop at the maximum.
  const struct {
    std::string payload;
    std::optional<std::uint64_t> baseline;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"42\n", std::nullopt},
      {" 42", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++4", std::nullopt},
      {"", std::nullopt},
      {"4a", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture per row, so a warning from one payload cannot satisfy the next.
    const CapturedLog log;
    ASSERT_TRUE(home_.write_sealed(kDaemonLogoutBaselineFileName, c.payload));
    EXPECT_EQ(read(), c.baseline) << c.payload;
    // Tests whether a value is present, not whether it is nonzero: the "0" row belongs to the
    // quiet branch.
    if (c.baseline) {
      EXPECT_THAT(log.lines(), IsEmpty()) << c.payload;
    } else {
      EXPECT_THAT(log.lines(), ElementsAre(kDamaged)) << c.payload;
    }
  }
  {
    const CapturedLog log;
    home_.write_plain(kDaemonLogoutBaselineFileName, "+7");
    EXPECT_EQ(read(), 7U) << "a mode-0 file";
    // The digits are valid but the file lacks the store's format, so it is refused before parsing,
    // with a different warning from the damaged one.
    write_text(home_.folder() / kDaemonLogoutBaselineFileName, "42");
    EXPECT_EQ(read(), std::nullopt);
    // Two reads and one line: the unsealed "+7" was accepted without a warning.
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.lines()[0],
              "WARN  vorn_desktop_lib::session: cannot read the daemon logout baseline: not an Vorn secret store "
              "file; treating it as unset");
  }
  const CapturedLog log;
  std::filesystem::remove(home_.folder() / kDaemonLogoutBaselineFileName);
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_THAT(log.lines(), IsEmpty()) << "no file is no fault";
}

TEST_F(Baselines, writes_bare_digits_and_removes_the_file_for_none) {
  const CapturedLog log;
  // Removing a baseline that was never written is no error and must log nothing.
  write_daemon_logout_baseline(home_.store(), std::nullopt, home_.protector());
  EXPECT_FALSE(home_.exists(kDaemonLogoutBaselineFileName));
  // Zero is a real baseline and is written as "0"; only nullopt removes the file.
  write_daemon_logout_baseline(home_.store(), 0, home_.protector());
  EXPECT_EQ(stored(), "0");
  write_daemon_logout_baseline(home_.store(), 18446744073709551615ULL, home_.protector());
  EXPECT_EQ(stored(), "18446744073709551615");
  EXPECT_EQ(read(), 18446744073709551615ULL);
  write_daemon_logout_baseline(home_.store(), std::nullopt, home_.protector());
  EXPECT_FALSE(home_.exists(kDaemonLogoutBaselineFileName));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Baselines, a_failed_write_is_logged_and_leaves_no_baseline_behind) {
  // An old value has to exist first, or the test could not show that a failed write also drops it.
  write_daemon_logout_baseline(home_.store(), 4, home_.protector());
  ASSERT_EQ(stored(), "4");
  const CapturedLog log;
  // Keeping 4 after failing to store 5 would leave a stale baseline that reads as valid, so the
  // outcome must be unset.
  write_daemon_logout_baseline(home_.failing_store(), 5, home_.protector());
  // The temporary's name ends in a part that varies, so the line is matched by its start here and
  // by its end below.
  EXPECT_THAT(log.lines(),
              ElementsAre(::testing::StartsWith(
                  "WARN  vorn_desktop_lib::session: cannot persist the daemon logout baseline: cannot move "
                  ".daemon-logout-seq.bin.tmp-")));
  EXPECT_THAT(log.lines()[0], ::testing::EndsWith(": disk full"));
  EXPECT_TRUE(std::filesystem::is_empty(home_.folder())) << "neither the old file nor a temporary";
  EXPECT_EQ(read(), std::nullopt);
}

// Sets just the home and its store; the other parts keep their defaults, which is enough for the
// note and the blocker.
SessionManager::Parts manager_parts_in(const std::filesystem::path& home) {
  SessionManager::Parts parts;
  parts.home = home;
  parts.secret_store = device::make_secret_store(home);
  return parts;
}

constexpr std::string_view kCliLogout =
    "INFO  vorn_desktop_lib::session: the service was signed out from the command line; signing the app out (the "
    "service is left as it is)";

TEST(CliLogoutNote, logs_each_new_sequence_number_once) {
  TempFolder home;
  SessionManager manager(manager_parts_in(home.path()));
  const CapturedLog log;
  // The first 7 is new, the second repeats the noted number and stays silent, and 8 is new again:
  // two lines in all.
  for (const std::uint64_t sequence : {7, 7, 8}) note_cli_logout(manager, sequence);
  EXPECT_THAT(log.lines(), ElementsAre(kCliLogout, kCliLogout));
  EXPECT_EQ(*manager.lock_cli_logout_note(), 8U);
}

TEST(HandoverBlocker, starts_none_and_keeps_what_was_set) {
  TempFolder home;
  SessionManager manager(manager_parts_in(home.path()));
  EXPECT_EQ(*manager.lock_handover_blocker(), HandoverBlocker::None);
  // Ends on None to show that a blocker can be cleared, not just replaced.
  for (const HandoverBlocker blocker :
       {HandoverBlocker::KeyConflict, HandoverBlocker::DaemonUpdateRequired, HandoverBlocker::None}) {
    manager.set_handover_blocker(blocker);
    EXPECT_EQ(*manager.lock_handover_blocker(), blocker);
  }
  // The numbers are pinned, so reordering the enumerators fails here. Zero is KeyConflict, so a
  // zeroed value would not mean "no blocker".
  EXPECT_EQ(static_cast<int>(HandoverBlocker::KeyConflict), 0);
  EXPECT_EQ(static_cast<int>(HandoverBlocker::DaemonUpdateRequired), 1);
  EXPECT_EQ(static_cast<int>(HandoverBlocker::None), 2);
}

TEST(SignoutDebtsDeathTest, a_poisoned_note_or_blocker_ends_the_program_with_its_name) {
  // In this style gtest runs the test again in a new process for each death check, so the manager
  // and the poisoning are set up anew there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder home;
  SessionManager manager(manager_parts_in(home.path()));
  // Both locks are poisoned up front; each death happens in a child process, so the first does not
  // keep the second from being checked.
  manager.lock_cli_logout_note().poison();
  manager.lock_handover_blocker().poison();
  EXPECT_DEATH(note_cli_logout(manager, 1), "lock \"cli logout note\" poisoned");
  EXPECT_DEATH(manager.set_handover_blocker(HandoverBlocker::KeyConflict), "lock \"handover blocker\" poisoned");
}

}  // namespace
}  // namespace vorn::desktop::session
