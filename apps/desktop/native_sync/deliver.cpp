/*
 * Reopens the vault for loading, drives one session round, then checks the result against a single
 * connection snapshot. The handover happens inside that round, so the readiness check means
 * something only after it.
 */
#include "native_sync/deliver.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "session/session_manager.hpp"
#include "signin/environment.hpp"
#include "signin/signin_state.hpp"

namespace vorn::desktop::native_sync {

namespace {

constexpr std::string_view kNoSupervisor = "daemon is not running";

// Registered at set-up before any command runs; missing only in a broken set-up.
std::shared_ptr<signin::Signin> signin_of(const fw::AppHandle& app) {
  auto signin = app.state<signin::Signin>();
  if (!signin) {
    std::fputs("internal error: sign-in state not registered\n", stderr);
    std::abort();
  }
  return signin;
}

}  // namespace

boost::asio::awaitable<Result<daemon::DaemonConnection, std::string>> deliver_sync_vault(fw::AppHandle app) {
  const auto manager = signin::session_manager_of(app);
  {
    // This scope drops the vault lock before the co_await below.
    auto vault = manager->lock_sync_vault();
    vault->unlock_allowed = true;
    // A vault that is already loaded keeps its state and reason; only the permission changes.
    if (!vault->loaded) {
      vault->reason = session::kVaultNotLoaded;
      vault->state = session::VaultState::locked;
    }
  }
  const auto signin = signin_of(app);
  co_await signin->environment().session_task_step(*manager);

  const auto supervisor = app.state<daemon::Supervisor>();
  if (!supervisor) co_return fail(std::string(kNoSupervisor));
  auto connection = supervisor->connection_snapshot();
  if (!connection) co_return fail(std::move(connection.error()));
  // The epoch tested belongs to the very snapshot returned, so a later connection cannot pass on
  // this one's readiness.
  if (!manager->sync_ready_for(connection->epoch)) co_return fail(std::string(kVaultNotAccepted));
  co_return std::move(*connection);
}

}  // namespace vorn::desktop::native_sync
