#pragma once

// sync-vault.bin, the store of the sync vault's content, and the source of fresh
// vault keys: what the session manager's sync vault state is made with. The file
// is always protected for this user; its payload is opaque here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/secret_store.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kSyncVaultFileName = "sync-vault.bin";
inline constexpr std::size_t kVaultKeySize = 32;

// Why the store or the key source gave nothing; each kind is reported as its
// reason code.
enum class SyncVaultError : std::uint8_t { unavailable, locked, corrupt, inaccessible };

// "sync.vault_unavailable", "sync.vault_locked", "sync.vault_corrupt",
// "sync.vault_inaccessible".
[[nodiscard]] std::string_view reason_code(SyncVaultError error);

struct VaultStored {};
// Another writer stored its vault first: these are the vault's bytes now.
struct VaultExisting {
  SecretBytes bytes;
};
using VaultCreate = std::variant<VaultStored, VaultExisting>;

// Where the vault's bytes are kept; tests put stand-ins in its place.
class SyncVaultStore {
 public:
  virtual ~SyncVaultStore() = default;
  // The vault bytes; none when there is no file.
  [[nodiscard]] virtual Result<std::optional<SecretBytes>, SyncVaultError> load() const = 0;
  // Stores `bytes` unless a vault is stored already, whose bytes are then given:
  // of two writers racing, both end with the one vault on disk.
  [[nodiscard]] virtual Result<VaultCreate, SyncVaultError> create(std::span<const unsigned char> bytes) const = 0;
};

// The store over sync-vault.bin. An unprotected file is refused; every failure is
// inaccessible.
class SyncVaultFile final : public SyncVaultStore {
 public:
  // The data home and the store's file operations.
  explicit SyncVaultFile(device::SecretStore store) : store_(std::move(store)) {}

  [[nodiscard]] Result<std::optional<SecretBytes>, SyncVaultError> load() const override;
  [[nodiscard]] Result<VaultCreate, SyncVaultError> create(std::span<const unsigned char> bytes) const override;

 private:
  device::SecretStore store_;
};

// The source of fresh vault keys; tests put a failing one in its place.
class VaultKeySource {
 public:
  virtual ~VaultKeySource() = default;
  // 32 bytes from getrandom(2), else OpenSSL's generator; unavailable when both fail.
  [[nodiscard]] virtual Result<SecretBytes, SyncVaultError> random_key() const;
};

}  // namespace vorn::desktop::session
