// The never-registered marker's removal and the device registration record over a
// real session manager and real identity files, the store operations recording
// their folder flushes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cloud/device_registration.hpp"
#include "device_identity/device_identity.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "file_facts.hpp"
#include "identity_manager.hpp"
#include "session/key_conflict.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh home with no identity loaded; a test that needs one loads it itself.
class Registration : public ::testing::Test {
 protected:
  [[nodiscard]] SessionManager& manager() { return home.manager(); }
  [[nodiscard]] fs::path marker() const { return home.store() / device::kNeverRegisteredFileName; }
  void write_store_file(std::string_view name, std::string_view text) const {
    ASSERT_TRUE(write_secret_store_file(device::make_secret_store(home.store()), name, bytes_of(text)));
  }

  // Must come before home, whose initializer takes it. The tests read its flush counter directly.
  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();
  desktop::test::IdentityManagerHome home{ops};
};

TEST_F(Registration, the_marker_is_removed_and_the_folder_flushed_only_when_there_was_one) {
  ASSERT_TRUE(device::ensure_device_identity(manager()));
  // Loading an identity from nothing leaves a marker, so it is taken away by hand to reach the
  // state without one. Removing a file that is not there is no error.
  fs::remove(marker());
  const int syncs = ops->syncs;
  EXPECT_TRUE(clear_never_registered(manager()));
  EXPECT_EQ(ops->syncs, syncs) << "nothing was removed, so nothing is flushed";

  write_store_file(device::kNeverRegisteredFileName, "1");
  // Taken after the marker is written, so that flushes made by that write are not counted as part
  // of the removal.
  const int before = ops->syncs;
  EXPECT_TRUE(clear_never_registered(manager()));
  EXPECT_FALSE(fs::exists(marker()));
  // The flush makes the removal last through a crash; without it the marker could come back.
  EXPECT_EQ(ops->syncs, before + 1);
}

TEST_F(Registration, a_marker_that_cannot_be_removed_is_a_failure_naming_it) {
  // A folder under the marker's name makes the removal fail without any change of permissions.
  fs::create_directory(marker());
  const auto cleared = clear_never_registered(manager());
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("cannot remove never-registered.bin: ")) << cleared.error();
  // An empty folder could be deleted by std::filesystem::remove, so this shows that the removal
  // takes files only.
  EXPECT_TRUE(fs::is_directory(marker()));
}

TEST_F(Registration, the_record_of_the_loaded_identity_carries_both_keys_the_platform_and_the_guard) {
  // No identity has been loaded yet: building the record creates one, and the next line gets that
  // same identity back for comparison.
  const auto registration = build_device_registration(manager());
  ASSERT_TRUE(registration) << registration.error().message;
  const device::DeviceIdentity& identity = device::ensure_device_identity(manager())->get();
  EXPECT_FALSE(fs::exists(marker())) << "a start from nothing leaves a marker, which registration removes";
  SecretBytes json;
  cloud::serialize_device_registration(*registration, json);
  const std::string sign_pub = device::base64_padded(identity.keys.sign_public());
  const std::string kx_pub = device::base64_padded(*identity.keys.kx_public());
  // Compared as one exact string, which also fixes the order of the fields and the absence of
  // spaces. The version is written out and has to follow the value the record carries.
  EXPECT_EQ(json.view(), "{\"device_id\":\"" + identity.device_id + "\",\"sign_pub\":\"" + sign_pub +
                             "\",\"kx_pub\":\"" + kx_pub + "\",\"hw_hash\":\"" + identity.hw_hash +
                             "\",\"platform\":\"linux\",\"app_version\":\"0.3.21\",\"kx_guard\":true}");
  for (const std::string& key : {sign_pub, kx_pub}) {
    // A public key has 32 bytes: ten groups of three and two bytes left over. Base64 turns that
    // into 11 groups of 4, so 44 characters ending in a single "=".
    EXPECT_EQ(key.size(), 44U);
    EXPECT_TRUE(key.ends_with("=") && !key.ends_with("=="));
  }
}

TEST(RegistrationErrors, a_failed_load_or_a_marker_that_stays_gives_its_device_code) {
  const std::string pin_text = "{\"v\":2,\"device_id\":\"4IMNAHXMIOWBNKGPVMNQTSP2UM\",\"hw_hash\":\"" +
                               std::string(64, 'a') + "\",\"machine_id\":\"\",\"pinned_at\":\"2024-01-02T03:04:05Z\"}";
  const struct {
    const char* name;
    // Prepares the home before the first load, so the fault is met while the record is being
    // built.
    std::function<void(desktop::test::IdentityManagerHome&)> arrange;
    std::string code;
    std::string message;
    bool whole;  // else the message's start
  } cases[] = {
      {"identity.bin not a pin",
       [](auto& home) {
         ASSERT_TRUE(write_secret_store_file(home.manager().secret_store(), "identity.bin", bytes_of("{}")));
       },
       "device.pin_damaged", "the saved device id cannot be used: it is damaged", true},
      {"that, beside an identity.json that is not private",
       [&](auto& home) {
         // Two faults at once: the damaged identity.bin alone gives device.pin_damaged, but the
         // refused daemon copy beside it decides the code.
         ASSERT_TRUE(write_secret_store_file(home.manager().secret_store(), "identity.bin", bytes_of("{}")));
         write_text(home.store() / "identity.json", pin_text);
         // Mode 0644 lets group and others read the file, which is why it counts as not private.
         fs::permissions(home.store() / "identity.json", static_cast<fs::perms>(0644));
       },
       "device.pin_refused", "the saved device id cannot be used: the daemon's copy is not private", true},
      {"too few hardware identifiers",
       [](auto& home) { *home.manager().lock_hardware() = desktop::test::machine_id_only(); },
       "device.fingerprint_unavailable",
       "cannot identify this device: fewer than two hardware identifiers (machine id, disk serial, CPU model, board "
       "serial) could be read",
       true},
      {"a folder in the marker's place",
       [](auto& home) { fs::create_directory(home.store() / device::kNeverRegisteredFileName); }, "internal",
       "cannot remove never-registered.bin: ", false},
  };
  // The first three cases fail while loading the identity and give a device code. The last gets
  // past the load and fails at the marker, which gives "internal".
  for (const auto& c : cases) {
    desktop::test::IdentityManagerHome home;
    c.arrange(home);
    const auto registration = build_device_registration(home.manager());
    // Ends the whole test if a record was built after all, because there would be no error to read
    // below.
    ASSERT_FALSE(registration) << c.name;
    EXPECT_EQ(registration.error().code, c.code) << c.name;
    // The removal error goes on after its fixed start, so that case compares the start alone.
    if (c.whole) {
      EXPECT_EQ(registration.error().message, c.message) << c.name;
    } else {
      EXPECT_TRUE(registration.error().message.starts_with(c.message))
          << c.name << ": " << registration.error().message;
    }
    EXPECT_EQ(registration.error().status, 0) << c.name;
    EXPECT_FALSE(registration.error().details) << c.name;
  }
}

}  // namespace
}  // namespace vorn::desktop::session
