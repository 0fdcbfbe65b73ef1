#pragma once

// The sync vault key in memory: loaded from sync-vault.bin or created there on
// demand, forgotten at sign-out, locked by the user, and reported in the session
// status. Store and key-source failures never reach a caller as errors; they become
// the vault's reason.
//
// "sync vault state" is a leaf: the session manager's lock may be held while it is
// taken, never the other way round. The load holds it across its file work, so
// concurrent loads are serialised and the load runs on the blocking pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"
#include "common/secret.hpp"
#include "platform/lock_ranks.hpp"
#include "session/sync_vault_file.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kSyncVaultLockName = "sync vault state";
inline constexpr std::string_view kVaultNotLoaded = "sync.vault_not_loaded";
inline constexpr std::string_view kVaultLockedByUser = "sync.vault_locked_by_user";

enum class VaultState : std::uint8_t { ready = 0, locked = 1 };

// What the status reports of the vault.
struct SyncVaultStatus {
  std::optional<std::string_view> reason;  // none when ready
  VaultState state = VaultState::locked;

  friend bool operator==(const SyncVaultStatus&, const SyncVaultStatus&) = default;
};

// {"state":"ready"|"locked"} with "reason" after it only when there is one.
void append_sync_vault_status(std::string& out, const SyncVaultStatus& status);

class SyncVault {
 public:
  // Behind "sync vault state".
  struct Held {
    std::optional<std::string_view> reason = kVaultNotLoaded;
    VaultState state = VaultState::locked;
    bool loaded = false;
    SecretBytes key = SecretBytes(std::string(kVaultKeySize, '\0'));  // meaningful only while loaded
    bool unlock_allowed = true;  // cleared only by the user's lock

    // Zeros the key and marks it not loaded.
    void drop_key();
  };

  SyncVault(std::unique_ptr<SyncVaultStore> store, std::unique_ptr<VaultKeySource> random)
      : store_(std::move(store)), random_(std::move(random)) {}
  SyncVault(const SyncVault&) = delete;
  SyncVault& operator=(const SyncVault&) = delete;

  [[nodiscard]] NamedLock<Held>::Guard lock() { return held_.lock_or_die(); }
  [[nodiscard]] const SyncVaultStore& store() const { return *store_; }
  [[nodiscard]] const VaultKeySource& random() const { return *random_; }

  // Under the lock: a copy of the key while one is loaded. The copy is the
  // reader's to wipe, which SecretBytes does when it goes.
  [[nodiscard]] std::optional<SecretBytes> copy_key();

 private:
  std::unique_ptr<SyncVaultStore> store_;
  std::unique_ptr<VaultKeySource> random_;
  NamedLock<Held> held_{RankedName{kSyncVaultLockName, lock_ranks::kSyncVaultState}};
};

// Loads the key, creating sync-vault.bin with a fresh one when there is none. True
// when a key is loaded afterwards; otherwise the reason says why. Blocking: file
// access under the vault's lock. A damaged file is never rewritten.
bool sync_vault_load(SyncVault& vault);
// Sign-out: the key zeroed, reason "sync.vault_not_loaded"; unlocking stays allowed.
void sync_vault_forget(SyncVault& vault);
// The user's lock: the key zeroed and automatic loading refused until the vault is
// next delivered.
void sync_vault_lock_by_user(SyncVault& vault);
[[nodiscard]] SyncVaultStatus sync_vault_state(SyncVault& vault);

}  // namespace vorn::desktop::session
