// The lock order over the session manager's real locks and the Supervisor's: the
// nestings the desktop uses pass, and each inversion ends the program naming both
// locks. The test build is a debug build, so the checker is on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "platform/lock_ranks.hpp"
#include "session/session_manager.hpp"
#include "supervision_fixture.hpp"

namespace vorn::desktop::session {
namespace {

namespace asio = boost::asio;

// The supervisor comes from the second base, so its lock and the manager's are checked against
// each other in one process.
class LockOrder : public ::testing::Test, public SupervisionFixture {
 protected:
  SessionManager manager{SessionManager::Parts{}};
  // Made with the place the sign-in's own lock takes.
  NamedLock<int> signin_state{RankedName{"sign-in state", lock_ranks::kSigninState}, 0};
  NamedLock<int> migration_budget{RankedName{"migration budget", lock_ranks::kMigrationBudget}, 0};
};

TEST_F(LockOrder, the_nestings_the_desktop_uses_pass) {
  {
    // The state lock stays held while the inner blocks take and release one lock each. The blocks
    // matter: without them the hand-over blocker would be taken under the vault lock, which the
    // next test lists as an inversion.
    auto state = manager.lock_state();
    { auto vault = manager.lock_sync_vault(); }
    { auto blocker = manager.lock_handover_blocker(); }
    { auto walk = manager.lock_kx_walk(); }
    { auto note = manager.lock_cli_logout_note(); }
  }
  {
    // Four locks held together, taken in this order and released in reverse at the closing brace.
    auto supervised = supervisor->lock_state();
    auto attempt = manager.identity().first().ready_attempt.lock_or_die();
    auto hardware = manager.lock_hardware();
    auto state = manager.lock_state();
  }
  {
    // The barrier may come before the supervisor's lock, and that lock before the ready attempt,
    // yet the barrier directly before the ready attempt is an inversion below. So a new nesting
    // can't be inferred from two that pass.
    auto barrier = manager.events_barrier()->lock_or_die();
    auto supervised = supervisor->lock_state();
    auto state = manager.lock_state();
    auto blocker = manager.lock_handover_blocker();
  }
  { auto signin = signin_state.lock_or_die(); }
  { auto budget = migration_budget.lock_or_die(); }
  // The asynchronous locks come first: ranked locks are taken under them.
  asio::io_context io;
  // Set on the coroutine's last line. The detached token drops an exception and run() returns
  // either way, so without this flag a coroutine that stopped early would pass unnoticed.
  bool inside = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto cycle = co_await manager.cycle_lock().lock();
        auto operation = co_await manager.operations().lock();
        auto barrier = manager.events_barrier()->lock_or_die();
        auto state = manager.lock_state();
        inside = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(inside);
}

TEST_F(LockOrder, an_inversion_ends_the_program_naming_both_locks) {
  struct Row {
    // Held as a function so that the locks are taken in the death test's child process and the
    // parent's stay free.
    std::function<void()> take;
    std::string message;
  };
  // In each row the first lock is allowed and the second ends the program. Sign-in state and
  // session state appear both ways round, so neither may be taken under the other.
  const std::vector<Row> rows{
      {[&] {
         auto vault = manager.lock_sync_vault();
         auto state = manager.lock_state();
       },
       R"("session state" taken while "sync vault state" is held)"},
      {[&] {
         auto vault = manager.lock_sync_vault();
         auto blocker = manager.lock_handover_blocker();
       },
       R"("handover blocker" taken while "sync vault state" is held)"},
      {[&] {
         auto state = manager.lock_state();
         auto supervised = supervisor->lock_state();
       },
       R"("supervisor state" taken while "session state" is held)"},
      {[&] {
         auto barrier = manager.events_barrier()->lock_or_die();
         auto hardware = manager.lock_hardware();
       },
       R"("hardware reading" taken while "Events identity barrier" is held)"},
      {[&] {
         auto barrier = manager.events_barrier()->lock_or_die();
         auto attempt = manager.identity().first().ready_attempt.lock_or_die();
       },
       R"("ready attempt" taken while "Events identity barrier" is held)"},
      {[&] {
         auto signin = signin_state.lock_or_die();
         auto state = manager.lock_state();
       },
       R"("session state" taken while "sign-in state" is held)"},
      {[&] {
         auto state = manager.lock_state();
         auto signin = signin_state.lock_or_die();
       },
       R"("sign-in state" taken while "session state" is held)"},
      {[&] {
         auto budget = migration_budget.lock_or_die();
         auto signin = signin_state.lock_or_die();
       },
       R"("sign-in state" taken while "migration budget" is held)"},
      {[&] {
         auto state = manager.lock_state();
         // The cycle lock is free here, so the wait would succeed at once. Beginning it on this
         // thread with the state lock held is already the error, and run() is what starts it.
         asio::io_context io;
         asio::co_spawn(io, manager.cycle_lock().lock(), asio::detached);
         io.run();
       },
       R"(wait for "cycle lock" begun while "session state" is held)"},
  };
  // In this style the child runs the test program afresh instead of going on from a fork, so
  // threads of the parent can't disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Row& row : rows) {
    // The expected text is a regular expression searched for in the child's error output. These
    // messages hold no special characters, so they match literally; a new one with brackets or
    // dots would need escaping.
    EXPECT_DEATH(row.take(), "internal error: lock order inverted: " + row.message) << row.message;
  }
}

}  // namespace
}  // namespace vorn::desktop::session
