#include "session/sync_vault.hpp"

#include <utility>
#include <variant>

#include "json/text.hpp"

namespace vorn::desktop::session {

namespace {

// The payload of sync-vault.bin: this magic, then the key.
constexpr std::string_view kRecordMagic = "VORNSVK1";
constexpr std::size_t kRecordSize = kRecordMagic.size() + kVaultKeySize;

// The key of a well-formed record; none for any other length or magic.
std::optional<SecretBytes> key_of(const SecretBytes& record) {
  if (record.size() != kRecordSize || !record.view().starts_with(kRecordMagic)) return std::nullopt;
  return SecretBytes(record.bytes().subspan(kRecordMagic.size()));
}

bool refuse(SyncVault::Held& held, std::string_view reason) {
  held.reason = reason;
  held.state = VaultState::locked;
  return false;
}

// The previous key's bytes are wiped as the new one takes its place.
bool adopt(SyncVault::Held& held, SecretBytes key) {
  held.reason.reset();
  held.state = VaultState::ready;
  held.key = std::move(key);
  held.loaded = true;
  return true;
}

// Adopts the key of the record read or found, which is wiped whatever it holds.
bool adopt_record(SyncVault::Held& held, SecretBytes record) {
  std::optional<SecretBytes> key = key_of(record);
  record.release();
  if (!key) return refuse(held, reason_code(SyncVaultError::corrupt));
  return adopt(held, std::move(*key));
}

}  // namespace

void SyncVault::Held::drop_key() {
  secure_zero(key.data(), key.size());
  loaded = false;
}

std::optional<SecretBytes> SyncVault::copy_key() {
  auto held = lock();
  if (!held->loaded) return std::nullopt;
  return held->key;
}

void append_sync_vault_status(std::string& out, const SyncVaultStatus& status) {
  out += R"({"state":)";
  json::append_quoted(out, status.state == VaultState::ready ? "ready" : "locked");
  if (status.reason) {
    out += R"(,"reason":)";
    json::append_quoted(out, *status.reason);
  }
  out += '}';
}

bool sync_vault_load(SyncVault& vault) {
  auto held = vault.lock();
  if (held->loaded) return true;
  if (!held->unlock_allowed) return refuse(*held, kVaultLockedByUser);
  auto stored = vault.store().load();
  if (!stored) return refuse(*held, reason_code(stored.error()));
  if (*stored) return adopt_record(*held, std::move(**stored));

  auto fresh = vault.random().random_key();
  if (!fresh) return refuse(*held, reason_code(fresh.error()));
  SecretBytes record(kRecordMagic);
  record.append(fresh->bytes());
  auto created = vault.store().create(record.bytes());
  record.release();
  if (!created) return refuse(*held, reason_code(created.error()));
  if (auto* existing = std::get_if<VaultExisting>(&*created)) {
    // Another writer won: its key is the vault's; the fresh one is wiped unused.
    return adopt_record(*held, std::move(existing->bytes));
  }
  return adopt(*held, std::move(*fresh));
}

void sync_vault_forget(SyncVault& vault) {
  auto held = vault.lock();
  held->drop_key();
  refuse(*held, kVaultNotLoaded);
}

void sync_vault_lock_by_user(SyncVault& vault) {
  auto held = vault.lock();
  held->drop_key();
  held->unlock_allowed = false;
  refuse(*held, kVaultLockedByUser);
}

SyncVaultStatus sync_vault_state(SyncVault& vault) {
  auto held = vault.lock();
  return SyncVaultStatus{held->reason, held->state};
}

}  // namespace vorn::desktop::session
