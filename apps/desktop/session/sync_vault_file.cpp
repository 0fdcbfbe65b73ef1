/*
 * Turns the secret store's file operations and the platform's random source into the results the
 * sync vault expects, folding their failures into the few errors that have a reason code.
 */
#include "session/sync_vault_file.hpp"

#include <utility>

#include "platform/user_data_protection.hpp"

namespace vorn::desktop::session {

std::string_view reason_code(SyncVaultError error) {
  switch (error) {
    case SyncVaultError::unavailable:
      return "sync.vault_unavailable";
    case SyncVaultError::locked:
      return "sync.vault_locked";
    case SyncVaultError::corrupt:
      return "sync.vault_corrupt";
    // Leaves the switch to share the last return with any value outside the enumerators.
    case SyncVaultError::inaccessible:
      break;
  }
  return "sync.vault_inaccessible";
}

Result<std::optional<SecretBytes>, SyncVaultError> SyncVaultFile::load() const {
  device::SecretRead read = device::read_secret_store_file(store_.folder, kSyncVaultFileName, true);
  if (!read) return fail(SyncVaultError::inaccessible);
  return std::move(*read);
}

Result<VaultCreate, SyncVaultError> SyncVaultFile::create(std::span<const unsigned char> bytes) const {
  const auto created = device::write_file_atomically(store_, kSyncVaultFileName, bytes);
  if (!created) return fail(SyncVaultError::inaccessible);
  // False means a file was already there and was left alone, so its bytes are loaded and given to
  // the caller in place of its own.
  if (*created) return VaultStored{};
  auto existing = load();
  if (!existing || !*existing) return fail(SyncVaultError::inaccessible);
  return VaultExisting{std::move(**existing)};
}

Result<SecretBytes, SyncVaultError> VaultKeySource::random_key() const {
  SecretBytes key;
  key.resize(kVaultKeySize);
  // Fills the buffer in place, hence the resize first.
  if (!platform::fill_random_with_fallback(key.mutable_bytes())) return fail(SyncVaultError::unavailable);
  return key;
}

}  // namespace vorn::desktop::session
