#include "session/sync_vault_file.hpp"

#include <utility>

#include "platform/user_data_protection.hpp"

namespace vorn::desktop::session {

namespace {

constexpr std::size_t kVaultKeySize = 32;

}  // namespace

Result<std::optional<SecretBytes>, VaultStorageError> SyncVaultFile::load() const {
  device::SecretRead read = device::read_secret_store_file(store_.folder, kSyncVaultFileName, true);
  if (!read) return fail(VaultStorageError{});
  return std::move(*read);
}

Result<VaultCreate, VaultStorageError> SyncVaultFile::create(std::span<const unsigned char> bytes) const {
  const auto created = device::write_file_atomically(store_, kSyncVaultFileName, bytes);
  if (!created) return fail(VaultStorageError{});
  if (*created) return VaultStored{};
  auto existing = load();
  if (!existing || !*existing) return fail(VaultStorageError{});
  return VaultExisting{std::move(**existing)};
}

Result<SecretBytes, VaultKeyUnavailable> VaultKeySource::random_key() const {
  SecretBytes key;
  key.resize(kVaultKeySize);
  if (!platform::fill_random_with_fallback(key.mutable_bytes())) return fail(VaultKeyUnavailable{});
  return key;
}

}  // namespace vorn::desktop::session
