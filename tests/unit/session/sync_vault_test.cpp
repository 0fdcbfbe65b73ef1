// The sync vault key in memory over sync-vault.bin in a store folder of the test's
// own: created once with a fresh key, read back after a forget, refused when
// unprotected or malformed without the file being touched, not read while the user
// keeps it locked; stand-ins for the store and the key source where a failure or a
// lost race is the point; two processes loading at once end with one key.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "device/secret_store.hpp"
#include "file_facts.hpp"
#include "scoped_env.hpp"
#include "session/sync_vault.hpp"
#include "temp_folder.hpp"
#include "two_processes.hpp"

namespace vorn::desktop::session {
namespace {

// Drives SyncVault objects through loading, forgetting and the user's lock, and compares three
// views after a step: the status JSON, the key copy_key hands out and the bytes left in the store.
// The fixture gives a test its own folder, and real_vault joins the file store and the real key
// source over it. ScriptedStore, Refusing and FailingKeySource take the place of one of the two
// where an outcome has to be forced. A new vault over the same folder plays a later run of the
// program, since nothing but the file links it to the first.
const std::string kKey = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
// The magic is 8 bytes and the key 32, so a good record has 40; the malformed cases below move one
// byte off that, to 39 and 41.
const std::string kRecord = "VORNSVK1" + kKey;

// Starts from an empty string and compares the whole text, so a ready state that still carried a
// reason would fail.
std::string status_json(SyncVault& vault) {
  std::string out;
  append_sync_vault_status(out, sync_vault_state(vault));
  return out;
}

std::string key_text(SyncVault& vault) {
  const auto key = vault.copy_key();
  return key ? std::string(key->view()) : "(none)";
}

// Gives what the test set and counts what it was asked.
class ScriptedStore final : public SyncVaultStore {
 public:
  Result<std::optional<SecretBytes>, SyncVaultError> load() const override {
    ++loads;
    // Success with an empty optional means that there is no file yet, which is not an error: it is
    // what sends the vault on to create.
    if (!stored) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(*stored));
  }
  Result<VaultCreate, SyncVaultError> create(std::span<const unsigned char> bytes) const override {
    ++creates;
    // Copied by length because key bytes may contain zeros, and kept even when an existing record
    // is then reported, so a test can look at the key that lost.
    created = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (existing) return VaultExisting{SecretBytes(*existing)};
    return VaultStored{};
  }

  std::optional<std::string> stored;    // what load gives; none: no file
  std::optional<std::string> existing;  // what create finds in its way
  // The store interface is const, so what the calls leave behind for the test has to be mutable.
  mutable std::atomic<int> loads{0};
  mutable std::atomic<int> creates{0};
  mutable std::optional<std::string> created;
};

class FailingKeySource final : public VaultKeySource {
 public:
  Result<SecretBytes, SyncVaultError> random_key() const override { return fail(SyncVaultError::unavailable); }
};

// The store at T/device, the process's protector keyed below T/state.
class SyncVaultState : public ::testing::Test {
 protected:
  SyncVaultState() : state_("XDG_STATE_HOME", (root_.path() / "state").c_str()) {
    std::filesystem::create_directories(folder());
    // Sets the mode to 0700 outright, because create_directories leaves it to the umask.
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
  }
  [[nodiscard]] std::filesystem::path folder() const { return root_.path() / "device"; }
  [[nodiscard]] std::filesystem::path file() const { return folder() / "sync-vault.bin"; }
  [[nodiscard]] device::SecretStore store() const { return device::make_secret_store(folder()); }
  // Each call gives a vault with nothing loaded, so whatever it later knows it got from the folder
  // or drew itself.
  [[nodiscard]] std::unique_ptr<SyncVault> real_vault() const {
    return std::make_unique<SyncVault>(std::make_unique<SyncVaultFile>(store()), std::make_unique<VaultKeySource>());
  }
  // A protected store file with this payload.
  void write_sealed(std::string_view payload) const {
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(device::write_secret_store_file(store(), kSyncVaultFileName, bytes_of(payload)));
  }
  // The payload of a protected store file; "(unreadable)" otherwise.
  [[nodiscard]] std::string sealed_payload() const {
    // The result holds an optional, so a failed read and a missing file both have to be ruled out
    // before the bytes are viewed.
    auto read = device::read_secret_store_file(folder(), kSyncVaultFileName, true);
    return read && *read ? std::string((*read)->view()) : "(unreadable)";
  }

 private:
  // Has to stay above state_: members are built in the order of declaration, and state_ takes its
  // value from this folder's path.
  TempFolder root_;
  ScopedEnv state_;
};

TEST_F(SyncVaultState, starts_locked_and_not_loaded) {
  auto vault = real_vault();
  EXPECT_EQ(status_json(*vault), R"({"state":"locked","reason":"sync.vault_not_loaded"})");
  EXPECT_EQ(key_text(*vault), "(none)");
  // Looks past copy_key at the inner state: the buffer already has its 32 bytes, all zero, and
  // they are not handed out as a key.
  const auto held = vault->lock();
  EXPECT_TRUE(held->unlock_allowed);
  EXPECT_EQ(held->key.view(), std::string(32, '\0'));
}

TEST_F(SyncVaultState, the_first_load_creates_the_record_and_a_later_load_reads_it_back) {
  auto vault = real_vault();
  ASSERT_TRUE(sync_vault_load(*vault));
  EXPECT_EQ(status_json(*vault), R"({"state":"ready"})");
  const std::string key = key_text(*vault);
  // The key is random, so only its size and its not being all zeros can be tested here; later
  // checks compare it with itself.
  ASSERT_EQ(key.size(), 32U);
  EXPECT_NE(key, std::string(32, '\0'));
  const std::string on_disk = read_text(file());
  // The explicit length 9 takes in the byte after the eight letters, which is 1 for a protected
  // file and 0 in the unprotected one written further down.
  EXPECT_EQ(on_disk.substr(0, 9), std::string("VORNSEC1\x01", 9)) << "protected";
  EXPECT_EQ(mode_of(file()), 0600U);
  EXPECT_EQ(sealed_payload(), "VORNSVK1" + key);

  sync_vault_forget(*vault);
  EXPECT_EQ(status_json(*vault), R"({"state":"locked","reason":"sync.vault_not_loaded"})");
  EXPECT_EQ(key_text(*vault), "(none)");
  // Reads the buffer itself, because copy_key would answer none even if the old key bytes were
  // still in memory.
  EXPECT_EQ(vault->lock()->key.view(), std::string(32, '\0')) << "forgotten keys are zeroed";
  ASSERT_TRUE(sync_vault_load(*vault));
  EXPECT_EQ(key_text(*vault), key);
  EXPECT_EQ(read_text(file()), on_disk) << "never rewritten";
  auto another = real_vault();
  ASSERT_TRUE(sync_vault_load(*another));
  EXPECT_EQ(key_text(*another), key) << "a new process reads the same key";
}

TEST_F(SyncVaultState, an_unprotected_or_malformed_file_is_refused_and_left_as_it_is) {
  const struct {
    const char* what;
    std::string payload;
    bool sealed;
    const char* reason;
  } cases[] = {
      {"a good record stored unprotected", kRecord, false, "sync.vault_inaccessible"},
      {"39 bytes", kRecord.substr(0, 39), true, "sync.vault_corrupt"},
      {"41 bytes", kRecord + "x", true, "sync.vault_corrupt"},
      {"an empty payload", "", true, "sync.vault_corrupt"},
      {"the magic in lower case", "vornsvk1" + kKey, true, "sync.vault_corrupt"},
  };
  for (const auto& c : cases) {
    // The sealed cases have the wrong length or magic and count as corrupt; the unsealed one is a
    // good record, so only the missing protection can have it refused.
    if (c.sealed) {
      write_sealed(c.payload);
    } else {
      write_text(file(), std::string("VORNSEC1", 8) + '\0' + c.payload);
    }
    // Taken from the disk and not from the payload, because a sealed file does not hold the
    // payload as it was given.
    const std::string before = read_text(file());
    auto vault = real_vault();
    EXPECT_FALSE(sync_vault_load(*vault)) << c.what;
    EXPECT_EQ(status_json(*vault), std::string(R"({"state":"locked","reason":")") + c.reason + "\"}") << c.what;
    EXPECT_EQ(key_text(*vault), "(none)") << c.what;
    EXPECT_EQ(read_text(file()), before) << c.what;
  }
}

TEST_F(SyncVaultState, the_users_lock_keeps_the_file_unread_until_unlocking_is_allowed) {
  auto owned = std::make_unique<ScriptedStore>();
  // The reference is taken before the pointer moves into the vault; the object itself stays where
  // it is, so the counters can be read while the vault lives.
  ScriptedStore& store = *owned;
  store.stored = kRecord;
  SyncVault vault(std::move(owned), std::make_unique<VaultKeySource>());
  ASSERT_TRUE(sync_vault_load(vault));
  ASSERT_TRUE(sync_vault_load(vault)) << "loaded: nothing read again";
  EXPECT_EQ(store.loads, 1);

  sync_vault_lock_by_user(vault);
  EXPECT_EQ(key_text(vault), "(none)");
  EXPECT_EQ(vault.lock()->key.view(), std::string(32, '\0'));
  EXPECT_FALSE(sync_vault_load(vault));
  EXPECT_EQ(status_json(vault), R"({"state":"locked","reason":"sync.vault_locked_by_user"})");
  EXPECT_EQ(store.loads, 1) << "not read";

  // A sign-out while locked forgets, but the user's lock stays.
  sync_vault_forget(vault);
  // The reported reason and the user's lock are separate: forgetting resets the reason, while
  // unlock_allowed stays false.
  EXPECT_EQ(status_json(vault), R"({"state":"locked","reason":"sync.vault_not_loaded"})");
  EXPECT_FALSE(vault.lock()->unlock_allowed);
  // The flag alone refuses this load, and the refused attempt puts the reason back to the user's
  // lock.
  EXPECT_FALSE(sync_vault_load(vault));
  EXPECT_EQ(status_json(vault), R"({"state":"locked","reason":"sync.vault_locked_by_user"})");
  EXPECT_EQ(store.loads, 1);

  vault.lock()->unlock_allowed = true;  // what the delivery allows again
  ASSERT_TRUE(sync_vault_load(vault));
  // One read before the lock and one after it; the two refused loads added none.
  EXPECT_EQ(store.loads, 2);
  EXPECT_EQ(key_text(vault), kKey);
  EXPECT_EQ(store.creates, 0);
}

TEST_F(SyncVaultState, a_failing_key_source_or_a_lost_race_decides_what_is_loaded) {
  {
    SyncVault vault(std::make_unique<SyncVaultFile>(store()), std::make_unique<FailingKeySource>());
    EXPECT_FALSE(sync_vault_load(vault));
    EXPECT_EQ(status_json(vault), R"({"state":"locked","reason":"sync.vault_unavailable"})");
    EXPECT_FALSE(std::filesystem::exists(file())) << "no file without a key";
  }
  {
    auto owned = std::make_unique<ScriptedStore>();
    ScriptedStore& store = *owned;
    // With stored empty and existing set, load sees no file and create then meets one, just as
    // when another process wins between the two calls.
    store.existing = kRecord;
    SyncVault vault(std::move(owned), std::make_unique<VaultKeySource>());
    ASSERT_TRUE(sync_vault_load(vault));
    EXPECT_EQ(status_json(vault), R"({"state":"ready"})");
    EXPECT_EQ(key_text(vault), kKey) << "the stored key wins over the fresh one";
    ASSERT_TRUE(store.created);
    EXPECT_EQ(store.created->size(), 40U);
    EXPECT_TRUE(store.created->starts_with("VORNSVK1"));
    // Skips the 8 magic bytes: the vault offered a key of its own, so the one it now holds came
    // from the create result.
    EXPECT_NE(store.created->substr(8), kKey);
  }
  {
    auto owned = std::make_unique<ScriptedStore>();
    // Leaves 8 + 31 = 39 bytes, so a record met during create is checked for its shape too and not
    // simply taken over.
    owned->existing = "VORNSVK1" + kKey.substr(1);
    SyncVault vault(std::move(owned), std::make_unique<VaultKeySource>());
    EXPECT_FALSE(sync_vault_load(vault));
    EXPECT_EQ(status_json(vault), R"({"state":"locked","reason":"sync.vault_corrupt"})");
  }
}

TEST_F(SyncVaultState, a_failing_store_is_reported_by_its_reason) {
  class Refusing final : public SyncVaultStore {
   public:
    explicit Refusing(SyncVaultError error) : error_(error) {}
    Result<std::optional<SecretBytes>, SyncVaultError> load() const override { return fail(error_); }
    Result<VaultCreate, SyncVaultError> create(std::span<const unsigned char>) const override { return fail(error_); }

   private:
    SyncVaultError error_;
  };
  // A locked store has a reason of its own, apart from the sync.vault_locked_by_user of the user's
  // lock.
  const std::pair<SyncVaultError, const char*> cases[] = {
      {SyncVaultError::unavailable, "sync.vault_unavailable"},
      {SyncVaultError::locked, "sync.vault_locked"},
      {SyncVaultError::corrupt, "sync.vault_corrupt"},
      {SyncVaultError::inaccessible, "sync.vault_inaccessible"},
  };
  for (const auto& [error, reason] : cases) {
    SyncVault vault(std::make_unique<Refusing>(error), std::make_unique<VaultKeySource>());
    EXPECT_FALSE(sync_vault_load(vault));
    EXPECT_EQ(status_json(vault), std::string(R"({"state":"locked","reason":")") + reason + "\"}");
  }
}

TEST_F(SyncVaultState, two_processes_loading_at_once_hold_the_one_key_on_disk) {
  ASSERT_TRUE(device::dpapi_protect(bytes_of("key")));  // the user-data key exists before the race
  // The step builds its vault after the fork, so the two ends share the folder but no vault in
  // memory.
  const auto ends = test::run_in_two_processes([&](int) {
    auto vault = real_vault();
    return sync_vault_load(*vault) ? key_text(*vault) : "(not loaded)";
  });
  ASSERT_TRUE(ends);
  EXPECT_EQ((*ends)[0], (*ends)[1]);
  // Also catches two ends that both failed: "(not loaded)" would be equal on both sides but has 12
  // characters.
  ASSERT_EQ((*ends)[0].size(), 32U);
  EXPECT_EQ(sealed_payload(), "VORNSVK1" + (*ends)[0]);
  // Neither the winner nor the loser may leave a temporary file beside the record.
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    EXPECT_EQ(entry.path().filename(), "sync-vault.bin");
  }
}

}  // namespace
}  // namespace vorn::desktop::session
