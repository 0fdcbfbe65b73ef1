#pragma once

// sync-vault.bin, the store of the sync vault's content, and the source of fresh
// vault keys: what the session manager's sync vault state is made with. The file
// is always protected for this user; its payload is opaque here.

#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/secret_store.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kSyncVaultFileName = "sync-vault.bin";

// The vault code reports storage failures in its own words.
struct VaultStorageError {
  friend bool operator==(const VaultStorageError&, const VaultStorageError&) = default;
};

struct VaultStored {};
// Another writer stored its vault first: these are the vault's bytes now.
struct VaultExisting {
  SecretBytes bytes;
};
using VaultCreate = std::variant<VaultStored, VaultExisting>;

class SyncVaultFile {
 public:
  // The data home and the store's file operations.
  explicit SyncVaultFile(device::SecretStore store) : store_(std::move(store)) {}

  // The vault bytes; none when there is no file. An unprotected file is refused.
  [[nodiscard]] Result<std::optional<SecretBytes>, VaultStorageError> load() const;
  // Stores `bytes` unless a vault is stored already, whose bytes are then given:
  // of two writers racing, both end with the one vault on disk.
  [[nodiscard]] Result<VaultCreate, VaultStorageError> create(std::span<const unsigned char> bytes) const;

 private:
  device::SecretStore store_;
};

struct VaultKeyUnavailable {
  friend bool operator==(const VaultKeyUnavailable&, const VaultKeyUnavailable&) = default;
};

class VaultKeySource {
 public:
  // 32 bytes from getrandom(2), else OpenSSL's generator.
  [[nodiscard]] Result<SecretBytes, VaultKeyUnavailable> random_key() const;
};

}  // namespace vorn::desktop::session
