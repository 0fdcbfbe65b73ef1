/*
 * Checks a session manager as it stands after construction and the few parts of it that work
 * without an account service. Where the folder matters, a manager is built over a temporary home
 * through parts_in; the tests of the reconciler and the wake use empty parts, because they read
 * and write no store. Most fields are read through the lock that lock_state returns, while flags
 * kept outside that state have accessors of their own. Coroutines run on an io_context local to
 * the test, and the timed wait moves on a manual clock.
 */
#include "session/session_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "manual_clock.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

namespace asio = boost::asio;

// The least set-up for a manager over `home`. It leaves daemon_device_folder unset, which the
// device folder test relies on for its default.
SessionManager::Parts parts_in(const std::filesystem::path& home) {
  SessionManager::Parts parts;
  parts.home = home;
  parts.secret_store = device::make_secret_store(home);
  parts.base_url = "https://account.vorn.example";
  parts.app_version = "0.3.21";
  return parts;
}

// A new manager must claim nothing: no session, no debt, no status published. The hand-over state
// is nevertheless present, holding its default value, so code may look inside it without a
// session.
TEST(SessionManagerFields, start_signed_out_with_nothing_owed_and_no_file_touched) {
  TempFolder home;
  SessionManager manager(parts_in(home.path()));
  {
    auto state = manager.lock_state();
    EXPECT_FALSE(state->session.has_value());
    EXPECT_EQ(state->handover, DaemonHandoverState{}) << "present, session none, nothing known";
    EXPECT_EQ(state->handover->session, HandoverSession::none);
    EXPECT_FALSE(state->handover->device_id_match.has_value());
    EXPECT_EQ(state->change_counter, 0U);
    EXPECT_FALSE(state->adoption_mark || state->sync_ready_generation || state->daemon_signed_out_epoch);
    EXPECT_FALSE(state->online || state->checked || state->last_error || state->last_published_status);
    EXPECT_FALSE(state->retained_principal.has_value());
    EXPECT_FALSE(state->session_unreadable || state->fence_bump_failed || state->signout_owed ||
                 state->daemon_logout_owed || state->signout_requested || state->fenced_at_start);
    EXPECT_FALSE(state->recovery_required() || state->local_signout_pending());
  }
  EXPECT_FALSE(manager.persistence_failed() || manager.cli_logout_signout_owed() || manager.cli_signout_running() ||
               manager.device_keys_write_failed());
  EXPECT_FALSE(manager.lock_hardware()->has_value());
  EXPECT_EQ(*manager.lock_handover_blocker(), HandoverBlocker::None);
  EXPECT_FALSE(manager.lock_cli_logout_note()->has_value());
  // The identity cells form a chain: at the start the first cell is also the current one, with no
  // successor and an empty slot. Its retry delay starts from 2000 ms.
  device::IdentityCell& cell = manager.identity().first();
  EXPECT_EQ(&manager.identity().current(), &cell);
  EXPECT_TRUE(cell.current);
  EXPECT_EQ(cell.next.load(), nullptr);
  EXPECT_EQ(cell.slot(), nullptr);
  EXPECT_EQ(cell.ready_attempt.lock_or_die()->base_delay_ms, 2000U);
  EXPECT_EQ(manager.workspace_reconciler(), nullptr);
  EXPECT_EQ(manager.principal_listener(), nullptr);
  // Asked last, so that it covers the construction and all the reads above.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// Each row sets one flag on a fresh state. The first two demand recovery, the next two a local
// sign-out, and the last two show that an unreadable session or a daemon logout owed counts
// towards neither.
TEST(SessionManagerFields, recovery_and_the_pending_local_sign_out_are_read_from_two_flags_each) {
  struct Case {
    // A pointer to member, so that one loop can set a different flag for each row.
    bool SessionManager::State::*flag;
    bool recovery_required;
    bool local_signout_pending;
  };
  for (const Case c : {Case{&SessionManager::State::fence_bump_failed, true, false},
                       Case{&SessionManager::State::signout_owed, true, false},
                       Case{&SessionManager::State::signout_requested, false, true},
                       Case{&SessionManager::State::fenced_at_start, false, true},
                       Case{&SessionManager::State::session_unreadable, false, false},
                       Case{&SessionManager::State::daemon_logout_owed, false, false}}) {
    SessionManager::State state;
    state.*c.flag = true;
    EXPECT_EQ(state.recovery_required(), c.recovery_required);
    EXPECT_EQ(state.local_signout_pending(), c.local_signout_pending);
  }
}

TEST(SessionManagerFields, the_daemon_device_folder_is_the_home_unless_the_set_up_names_one) {
  TempFolder home;
  EXPECT_EQ(SessionManager(parts_in(home.path())).device_folder(), home.path());
  auto parts = parts_in(home.path());
  parts.daemon_device_folder = home.path() / "elsewhere" / "device";
  EXPECT_EQ(SessionManager(std::move(parts)).device_folder(), home.path() / "elsewhere" / "device");
}

// A second set is refused with an error and does not replace the first. The stored function is
// then run to prove it: had the second one taken over, `asked` would stay empty.
TEST(SessionManagerFields, the_workspace_reconciler_is_set_once_and_the_first_stays) {
  SessionManager manager{SessionManager::Parts{}};
  std::string asked;
  ASSERT_TRUE(manager.set_workspace_reconciler(
      [&](std::string workspace) -> asio::awaitable<Result<void, cloud::CloudError>> {
        asked = workspace;
        co_return Result<void, cloud::CloudError>{};
      }));
  const auto second =
      manager.set_workspace_reconciler([](std::string) -> asio::awaitable<Result<void, cloud::CloudError>> {
        co_return Result<void, cloud::CloudError>{};
      });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "workspace rebinder is already configured");

  asio::io_context io;
  // co_spawn only queues the coroutine; it runs inside io.run(), which returns once it has
  // finished.
  asio::co_spawn(io, (*manager.workspace_reconciler())("7c9e6679-7425-40de-944b-e07fc1f90ae7"), asio::detached);
  io.run();
  EXPECT_EQ(asked, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

// ManualTime supplies `clock`, so the five-second wait takes no real time.
class TaskWake : public ::testing::Test, public ManualTime {};

TEST_F(TaskWake, waits_on_the_supervision_clock) {
  SessionManager manager{SessionManager::Parts{}};
  asio::io_context io;
  std::optional<fw::OnePermitWake::Outcome> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { outcome = co_await manager.task_wake().wait_for(std::chrono::seconds(5)); },
      asio::detached);
  // Runs the coroutine up to its wait and returns without blocking; only then is the timer pending
  // on the manual clock. After the clock advances, a second poll is needed to resume the coroutine
  // and fill `outcome`.
  io.poll();
  EXPECT_TRUE(clock->has_pending(std::chrono::seconds(5)));
  clock->advance_to_next();
  io.poll();
  EXPECT_EQ(outcome, fw::OnePermitWake::Outcome::timed_out);
}

}  // namespace
}  // namespace vorn::desktop::session
