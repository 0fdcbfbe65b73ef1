#pragma once

// A session manager over a home of the test's own, as the device identity tests
// use it: the device store at T/data/device (0700), the user-data key below
// T/state, and the fixture machine's hardware identifiers in the manager's cache,
// so the identity load reads no system file. The fixture hardware gives the
// per-user device id kFixtureDeviceId.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/hardware_ids.hpp"
#include "device/secret_store.hpp"
#include "scoped_env.hpp"
#include "session/session_manager.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::test {

inline constexpr std::string_view kFixtureDeviceId = "4IMNAHXMIOWBNKGPVMNQTSP2UM";

inline device::HardwareIds fixture_hardware() {
  device::HardwareIds ids;
  ids.machine_guid = "0123456789abcdef0123456789abcdef";
  ids.disk_serial = "S3EVNX0K123456";
  ids.cpu_name = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
  ids.user_scope = "uid:1000";
  return ids;
}

// The same machine with only its machine id readable: too few identifiers.
inline device::HardwareIds machine_id_only() {
  device::HardwareIds ids;
  ids.machine_guid = "0123456789abcdef0123456789abcdef";
  ids.user_scope = "uid:1000";
  return ids;
}

class IdentityManagerHome {
 public:
  // `ops` replaces the store's file operations when given.
  explicit IdentityManagerHome(std::shared_ptr<platform::PrivateFileOps> ops = nullptr,
                               std::optional<std::string> pinned_device_id = std::nullopt)
      : state_("XDG_STATE_HOME", (root_.path() / "state").c_str()) {
    std::filesystem::create_directories(store());
    std::filesystem::permissions(store().parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(store(), std::filesystem::perms::owner_all);
    session::SessionManager::Parts parts;
    parts.home = store();
    parts.secret_store = device::make_secret_store(store());
    if (ops) parts.secret_store.ops = std::move(ops);
    parts.base_url = "https://account.vorn.example";
    parts.app_version = "0.3.21";
    parts.pinned_device_id = std::move(pinned_device_id);
    manager_ = std::make_unique<session::SessionManager>(std::move(parts));
    *manager_->lock_hardware() = fixture_hardware();
  }

  [[nodiscard]] std::filesystem::path store() const { return root_.path() / "data/device"; }
  [[nodiscard]] session::SessionManager& manager() { return *manager_; }

 private:
  TempFolder root_;
  ScopedEnv state_;
  std::unique_ptr<session::SessionManager> manager_;
};

}  // namespace vorn::desktop::test
