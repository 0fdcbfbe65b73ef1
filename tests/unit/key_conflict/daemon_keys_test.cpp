// The take-over of the daemon's device keys over real folders: the daemon's home
// with its owner-only "device" folder holding keys.json, the app's store holding
// keys.bin, and the store's file operations able to fail one file's write.

#include "session/daemon_keys.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "device/device_keys_file.hpp"
#include "device/secret_store.hpp"
#include "file_facts.hpp"
#include "key_fixture.hpp"
#include "scoped_env.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

namespace fs = std::filesystem;
using device::DeviceKeys;
using device::test::keys_of;
using device::test::keys_text;
using Kind = DaemonKeysError::Kind;

// One temporary root with the app's store and the daemon's folder in it, and a SessionManager set
// up over both. Tests write the key files first, then run the take-over through manager() and look
// at what is left in the store.
class DaemonKeysHome {
 public:
  // XDG_STATE_HOME points into the temporary root for as long as the object lives, so that state
  // looked up through it stays out of the user's own folders.
  DaemonKeysHome() : state_("XDG_STATE_HOME", (root_.path() / "state").c_str()) {
    // Parents come before their children so that all four folders get mode 0700;
    // create_directories alone would leave the mode to the umask.
    for (const fs::path& folder : {store().parent_path(), store(), daemon().parent_path(), daemon()}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    SessionManager::Parts parts;
    parts.home = store();
    parts.daemon_device_folder = daemon();
    parts.secret_store = device::make_secret_store(store());
    // Replaces the file operations before the parts are moved into the manager, so a failure set
    // on ops later reaches the manager's writes.
    parts.secret_store.ops = ops;
    manager_ = std::make_unique<SessionManager>(std::move(parts));
  }

  [[nodiscard]] fs::path store() const { return root_.path() / "data/device"; }
  [[nodiscard]] fs::path daemon() const { return root_.path() / "daemon/device"; }
  [[nodiscard]] SessionManager& manager() { return *manager_; }
  // keys.bin holding `keys`; its bytes as written.
  [[nodiscard]] std::string write_app_keys(const DeviceKeys& keys) const {
    // Uses a store of its own rather than the manager's, so this setup write doesn't go through
    // ops and isn't touched by a failure set there.
    EXPECT_TRUE(device::write_secret_store_file(device::make_secret_store(store()), "keys.bin",
                                                bytes_of(keys_text(keys))));
    return read_text(store() / "keys.bin");
  }
  // The mode is set after writing, so the umask has no say in it. Passing 0644 makes the file
  // readable by others, which the take-over must refuse.
  void write_daemon_keys(const std::string& text, mode_t mode = 0600) const {
    write_text(daemon() / "keys.json", text);
    ::chmod((daemon() / "keys.json").c_str(), mode);
  }
  // The keys of the store file `name`, which must read as a usable key record.
  [[nodiscard]] DeviceKeys stored_keys(std::string_view name) const {
    // Two layers have to hold: the read must succeed, and it must have found contents.
    auto plain = device::read_secret_store_file(store(), name, true);
    EXPECT_TRUE(plain && *plain) << name;
    return std::move(*device::device_keys_of_text((*plain)->view()));
  }
  [[nodiscard]] int backups() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(store())) {
      // Matches on the start of the name alone, so a partly written backup left under that prefix
      // would be counted too.
      n += entry.path().filename().string().starts_with("keys.prev-") ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();

 private:
  // Must stay above state_, whose initializer already asks for root_.path(). Members go in reverse
  // order, so the manager is destroyed while the folder and the variable are still in place.
  TempFolder root_;
  ScopedEnv state_;
  std::unique_ptr<SessionManager> manager_;
};

// Compares the public halves and the creation time, so a take-over that stamped the keys with a
// new time would fail. The private halves are not compared.
void expect_same_keys(const DeviceKeys& a, const DeviceKeys& b) {
  EXPECT_EQ(a.sign_public(), b.sign_public());
  EXPECT_EQ(*a.kx_public(), *b.kx_public());
  EXPECT_EQ(a.created_at(), b.created_at());
}

TEST(AdoptDaemonDeviceKeys, a_key_the_daemon_does_not_hold_or_cannot_give_leaves_keys_bin_as_it_was) {
  const DeviceKeys app = keys_of(1, 2);
  const DeviceKeys daemon = keys_of(3, 4);
  const std::string reported = device::base64_padded(daemon.sign_public());
  const struct {
    const char* name;
    // Without a value no keys.json is written at all, which is a different case from a damaged
    // one.
    std::optional<std::string> keys_json;
    mode_t mode;
    // The signing key the running daemon is said to have, in padded base64. In the first case it
    // belongs to a third key set, so a keys.json that is valid in itself must still be refused.
    std::string reported;
    Kind kind;
    std::string message;
  } cases[] = {
      {"another signing key", keys_text(daemon), 0600, device::base64_padded(keys_of(5, 6).sign_public()),
       Kind::not_adoptable, "the daemon's keys.json is not the key the running daemon reported"},
      {"no keys.json", std::nullopt, 0600, reported, Kind::not_adoptable, "the daemon has no keys.json"},
      {"damaged keys.json", "[]", 0600, reported, Kind::unreadable, "keys.json is not the expected JSON shape"},
      {"keys.json not private", keys_text(daemon), 0644, reported, Kind::not_adoptable,
       "keys.json is not private (runtime.home_unprotected, reason foreign_ace). Its permissions were changed "
       "outside Vorn: limit it to your account, SYSTEM and Administrators, then Vorn will try again automatically"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so no file or backup from one case can affect the next.
    DaemonKeysHome home;
    const std::string before = home.write_app_keys(app);
    if (c.keys_json) home.write_daemon_keys(*c.keys_json, c.mode);

    auto adopted = adopt_daemon_device_keys(home.manager(), c.reported, app);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error(), (DaemonKeysError{c.kind, c.message}));
    // Comparing raw bytes is stricter than comparing keys: it also catches a rewrite that stores
    // the same keys in other bytes.
    EXPECT_EQ(read_text(home.store() / "keys.bin"), before);
    EXPECT_EQ(home.backups(), 0);
  }
}

TEST(AdoptDaemonDeviceKeys, a_failed_backup_write_leaves_keys_bin_unchanged) {
  DaemonKeysHome home;
  const DeviceKeys app = keys_of(1, 2);
  const DeviceKeys daemon = keys_of(3, 4);
  const std::string before = home.write_app_keys(app);
  home.write_daemon_keys(keys_text(daemon));
  home.ops->fail_write = "disk full";
  // Limits the failure to the backup, whose full name also contains a fingerprint. A write of
  // keys.bin could still succeed, so finding it unchanged shows that a failed backup stops the
  // take-over before the old keys are replaced.
  home.ops->fail_only = "keys.prev-";

  auto adopted = adopt_daemon_device_keys(home.manager(), device::base64_padded(daemon.sign_public()), app);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().kind, Kind::write_failed);
  EXPECT_NE(adopted.error().message.find("disk full"), std::string::npos) << adopted.error().message;
  EXPECT_EQ(read_text(home.store() / "keys.bin"), before);
  EXPECT_EQ(home.backups(), 0);
}

TEST(AdoptDaemonDeviceKeys, the_daemon_s_keys_become_keys_bin_and_the_replaced_pairs_are_kept) {
  DaemonKeysHome home;
  const DeviceKeys app = keys_of(1, 2);
  const DeviceKeys daemon = keys_of(3, 4);
  (void)home.write_app_keys(app);
  home.write_daemon_keys(keys_text(daemon));

  auto adopted = adopt_daemon_device_keys(home.manager(), device::base64_padded(daemon.sign_public()), app);
  ASSERT_TRUE(adopted) << adopted.error().message;
  expect_same_keys(*adopted, daemon);
  expect_same_keys(home.stored_keys("keys.bin"), daemon);
  // The backup is named after the fingerprint of the replaced keys, not the adopted ones, giving
  // "keys.prev-", 64 characters and ".bin".
  const std::string fingerprint = *device::kx_fingerprint(app);
  ASSERT_EQ(fingerprint.size(), 64U);
  expect_same_keys(home.stored_keys("keys.prev-" + fingerprint + ".bin"), app);
  EXPECT_EQ(home.backups(), 1);
}

}  // namespace
}  // namespace vorn::desktop::session
