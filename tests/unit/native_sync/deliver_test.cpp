// The sync vault's delivery over the real vault file and a published daemon
// connection: the session task's step, as the test environment scripts it, decides
// what the manager records; the delivery gives the connection only when the vault
// was recorded for that connection's generation.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "native_sync/deliver.hpp"
#include "session_home.hpp"

namespace vorn::desktop::native_sync::test {
namespace {

class DeliverSyncVault : public SessionHome {
 protected:
  // The delivery with this step: its connection's epoch, or its error text.
  std::string deliver(std::function<void(session::SessionManager&)> step) {
    on_session_step(std::move(step));
    auto delivered = run(deliver_sync_vault(app));
    if (!delivered) return delivered.error();
    const auto now = supervisor->connection_snapshot();
    EXPECT_TRUE(now && *now == *delivered) << "the current connection";
    return "epoch " + std::to_string(delivered->epoch);
  }
  std::string vault_json() {
    std::string out;
    session::append_sync_vault_status(out, session::sync_vault_state(*manager->sync_vault()));
    return out;
  }
};

TEST_F(DeliverSyncVault, gives_the_connection_whose_generation_took_the_vault_after_a_user_lock) {
  const std::uint64_t epoch = publish_daemon(42);
  session::sync_vault_lock_by_user(*manager->sync_vault());
  EXPECT_EQ(deliver(records_vault_for(epoch, session::HandoverSession::handed_over)), "epoch " + std::to_string(epoch));
  EXPECT_EQ(env->session_task_steps(), 1U);
  EXPECT_TRUE(manager->lock_sync_vault()->unlock_allowed);
  EXPECT_EQ(vault_json(), R"({"state":"ready"})") << "the step could load again";
  EXPECT_TRUE(std::filesystem::exists(folder / "sync-vault.bin"));
}

TEST_F(DeliverSyncVault, a_browser_sessions_round_records_the_vault_without_a_hand_over) {
  const std::uint64_t epoch = publish_daemon(42);
  EXPECT_EQ(deliver(records_vault_for(epoch, session::HandoverSession::none)), "epoch " + std::to_string(epoch));
}

TEST_F(DeliverSyncVault, is_refused_unless_the_current_generation_took_the_vault) {
  const std::uint64_t epoch = publish_daemon(42);
  session::sync_vault_lock_by_user(*manager->sync_vault());
  EXPECT_EQ(deliver([](session::SessionManager&) {}), kVaultNotAccepted) << "nothing recorded";
  EXPECT_EQ(vault_json(), R"({"state":"locked","reason":"sync.vault_not_loaded"})")
      << "unlocking allowed, nothing loaded";
  EXPECT_TRUE(manager->lock_sync_vault()->unlock_allowed);

  const auto recorded = records_vault_for(epoch, session::HandoverSession::handed_over);
  EXPECT_EQ(deliver([&](session::SessionManager& target) {
              recorded(target);
              // The daemon is replaced before the delivery looks at the connection.
              EXPECT_EQ(publish_daemon(43), epoch + 1);
            }),
            kVaultNotAccepted);
  EXPECT_EQ(vault_json(), R"({"state":"ready"})") << "left as the round left it";
}

TEST_F(DeliverSyncVault, fails_with_the_connections_error_text_without_a_daemon) {
  const auto none = supervisor->connection_snapshot();
  ASSERT_FALSE(none);
  EXPECT_EQ(deliver(records_vault_for(0, session::HandoverSession::handed_over)), none.error());
  EXPECT_EQ(env->session_task_steps(), 1U) << "the round ran first";
}

}  // namespace
}  // namespace vorn::desktop::native_sync::test
