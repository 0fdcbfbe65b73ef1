// sync-vault.bin over a store folder of the test's own: created once, whatever a
// second writer brings; read only when protected; and two processes creating it at
// once end with one vault, which both return.

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <variant>

#include "device/secret_store.hpp"
#include "file_facts.hpp"
#include "secret_store_home.hpp"
#include "scoped_env.hpp"
#include "session/sync_vault_file.hpp"
#include "temp_folder.hpp"
#include "two_processes.hpp"

namespace vorn::desktop::session {
namespace {

// The store at T/device, the process's protector keyed below T/state.
class SyncVaultFileStore : public ::testing::Test {
 protected:
  SyncVaultFileStore() : state_("XDG_STATE_HOME", (root_.path() / "state").c_str()) {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
  }
  [[nodiscard]] std::filesystem::path folder() const { return root_.path() / "device"; }
  [[nodiscard]] SyncVaultFile vault() const { return SyncVaultFile(device::make_secret_store(folder())); }
  [[nodiscard]] std::string file() const { return read_text(folder() / "sync-vault.bin"); }

  // What `create` gives: "stored", "existing:" + the bytes, or "error".
  [[nodiscard]] std::string create(std::string_view bytes) const {
    auto created = vault().create(bytes_of(bytes));
    if (!created) return "error";
    if (std::holds_alternative<VaultStored>(*created)) return "stored";
    return "existing:" + std::string(std::get<VaultExisting>(*created).bytes.view());
  }
  [[nodiscard]] std::string load() const {
    auto loaded = vault().load();
    if (!loaded) return "error";
    return *loaded ? std::string((*loaded)->view()) : "absent";
  }

 private:
  TempFolder root_;
  ScopedEnv state_;
};

TEST_F(SyncVaultFileStore, is_created_once_and_a_later_writer_gets_the_stored_bytes) {
  EXPECT_EQ(load(), "absent");
  EXPECT_EQ(create("first vault"), "stored");
  EXPECT_EQ(mode_of(folder() / "sync-vault.bin"), 0600U);
  EXPECT_EQ(load(), "first vault");

  const std::string before = file();
  EXPECT_EQ(create("second vault"), "existing:first vault");
  EXPECT_EQ(file(), before);
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".sync-vault.bin.tmp-")) << entry.path();
  }
}

TEST_F(SyncVaultFileStore, load_demands_a_protected_secret_store_file) {
  write_text(folder() / "sync-vault.bin", std::string("VORNSEC1", 8) + '\0' + "plain vault");
  EXPECT_EQ(load(), "error");
  EXPECT_EQ(create("mine"), "error") << "the file in the way cannot be read as a vault";
  write_text(folder() / "sync-vault.bin", "not a store file");
  EXPECT_EQ(load(), "error");
}

TEST_F(SyncVaultFileStore, two_processes_creating_at_once_end_with_one_vault) {
  ASSERT_TRUE(device::dpapi_protect(bytes_of("key")));  // the user-data key exists before the race
  // Each end reports what its create gave, then what it loads afterwards.
  const std::string vaults[] = {"parent vault", "child vault"};
  const auto ends = test::run_in_two_processes([&](int end) {
    const std::string outcome = create(vaults[end]);
    return outcome + "|" + load();
  });
  ASSERT_TRUE(ends);
  const auto split = [](const std::string& report) {
    const std::size_t bar = report.find('|');
    return std::pair{report.substr(0, bar), report.substr(bar + 1)};
  };
  const auto [mine, seen] = split((*ends)[0]);
  const auto [child_outcome, child_seen] = split((*ends)[1]);
  EXPECT_EQ(seen, child_seen);
  ASSERT_TRUE(seen == "parent vault" || seen == "child vault") << seen;
  const std::string winner = seen == "parent vault" ? mine : child_outcome;
  const std::string loser = seen == "parent vault" ? child_outcome : mine;
  EXPECT_EQ(winner, "stored");
  EXPECT_EQ(loser, "existing:" + seen);
}

TEST(VaultKeySource, gives_32_random_bytes) {
  const VaultKeySource source;
  const auto a = source.random_key();
  const auto b = source.random_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32U);
  EXPECT_NE(a->view(), b->view());
}

}  // namespace
}  // namespace vorn::desktop::session
