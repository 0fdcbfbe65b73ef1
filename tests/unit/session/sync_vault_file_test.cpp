// sync-vault.bin over a store folder of the test's own: created once, whatever a
// second writer brings; read only when protected; and two processes creating it at
// once end with one vault, which both return.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include "device/secret_store.hpp"
#include "file_facts.hpp"
#include "secret_store_home.hpp"
#include "scoped_env.hpp"
#include "session/sync_vault_file.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

// The store at T/device, the process's protector keyed below T/state.
class SyncVault : public ::testing::Test {
 protected:
  SyncVault() : state_("XDG_STATE_HOME", (root_.path() / "state").c_str()) {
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

TEST_F(SyncVault, is_created_once_and_a_later_writer_gets_the_stored_bytes) {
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

TEST_F(SyncVault, load_demands_a_protected_secret_store_file) {
  write_text(folder() / "sync-vault.bin", std::string("VORNSEC1", 8) + '\0' + "plain vault");
  EXPECT_EQ(load(), "error");
  EXPECT_EQ(create("mine"), "error") << "the file in the way cannot be read as a vault";
  write_text(folder() / "sync-vault.bin", "not a store file");
  EXPECT_EQ(load(), "error");
}

TEST_F(SyncVault, two_processes_creating_at_once_end_with_one_vault) {
  ASSERT_TRUE(device::dpapi_protect(bytes_of("key")));  // the user-data key exists before the race
  int go[2];
  int back[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(back), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char start = 0;
    if (::read(go[0], &start, 1) != 1) ::_exit(2);
    const std::string outcome = create("child vault");
    const std::string seen = load();
    const std::string report = outcome + "|" + seen;
    ::_exit(::write(back[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  ::close(back[1]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  const std::string mine = create("parent vault");
  const std::string seen = load();
  std::string report;
  char buffer[256];
  for (ssize_t n = 0; (n = ::read(back[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string child_outcome = report.substr(0, report.find('|'));
  const std::string child_seen = report.substr(report.find('|') + 1);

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
