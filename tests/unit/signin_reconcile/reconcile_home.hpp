#pragma once

// The sign-in state on the test environment over an installation of the test's own:
// the device store at T/data/device with identity.bin, keys.bin and the markers in
// the secret store, the daemon's identity.json and keys.json as plain private files
// in T/daemon/device (each folder 0700), the fixture machine in the manager's
// hardware reading, store writes that a test can refuse by file name, and the log
// captured.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../signin_state/signin_fixture.hpp"
#include "capture_log.hpp"
#include "cloud/session_file.hpp"
#include "device/daemon_files.hpp"
#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "device/device_pin.hpp"
#include "device/secret_store.hpp"
#include "device_identity/device_identity.hpp"
#include "device_identity/identity_check.hpp"
#include "file_facts.hpp"
#include "identity_manager.hpp"
#include "platform/private_files.hpp"
#include "scoped_env.hpp"
#include "session/session_manager.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::signin::test {

namespace fs = std::filesystem;

inline constexpr std::string_view kHwHash = "4635dc6f45246fe97fdaef40ad884bf92bba1dc3db92794e162afa7219c6912f";
inline constexpr std::string_view kMachineGuid = "0123456789abcdef0123456789abcdef";
// The fixture machine's per-user id for uid 1000, and a daemon's other id.
inline constexpr std::string_view kAppId = desktop::test::kFixtureDeviceId;
inline constexpr std::string_view kDaemonId = "LKE6AHNCJW2NSN4WHRUYIJAOLI";

inline device::DeviceKeys keys_of_bytes(const std::array<unsigned char, 32>& seed,
                                        const std::array<unsigned char, 32>& kx) {
  return std::move(*device::DeviceKeys::from_raw("2024-01-02T03:04:05Z", seed, kx));
}
inline std::array<unsigned char, 32> filled(unsigned char byte) {
  std::array<unsigned char, 32> bytes{};
  bytes.fill(byte);
  return bytes;
}
inline std::array<unsigned char, 32> from_hex(std::string_view hex) {
  std::array<unsigned char, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return bytes;
}
// The app's pair, and the daemon's: RFC 8032 section 7.1 test 1's seed with RFC
// 7748 section 6.1's Alice.
inline device::DeviceKeys app_keys() { return keys_of_bytes(filled(7), filled(9)); }
inline device::DeviceKeys daemon_keys() {
  return keys_of_bytes(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
                       from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
}
inline std::string sign_pub_of(const device::DeviceKeys& keys) { return device::base64_padded(keys.sign_public()); }
inline std::string fingerprint_of(const device::DeviceKeys& keys) { return *device::kx_fingerprint(keys); }
inline std::string keys_text(const device::DeviceKeys& keys) {
  return std::string(device::write_device_keys_file(*device::device_keys_to_file(keys)).view());
}
inline bool same_keys(const device::DeviceKeys& a, const device::DeviceKeys& b) {
  return a.sign_public() == b.sign_public() && a.kx_public() == b.kx_public();
}

inline device::DevicePin pin_of(std::string_view device_id, std::optional<std::string> scope = std::nullopt,
                                std::string_view machine_id = kMachineGuid) {
  return {static_cast<std::uint8_t>(scope ? 2 : 1), std::string(device_id), std::string(kHwHash),
          std::string(machine_id), "2024-01-02T03:04:05Z", std::move(scope)};
}

// The system's file operations; a write whose file (the temporary's name without
// its leading "." and ".tmp-" tail) `refuse` answers with a text is refused.
class RefusingOps final : public platform::PrivateFileOps {
 public:
  platform::PrivateResult write_new(const fs::path& path, std::span<const unsigned char> bytes) override {
    std::string name = path.filename().string();
    if (name.starts_with(".")) name = name.substr(1, name.find(".tmp-") - 1);
    if (refuse) {
      if (auto text = refuse(name)) return std::unexpected(*text);
    }
    return real_.write_new(path, bytes);
  }
  platform::PrivateResult replace(const fs::path& from, const fs::path& to) override {
    return real_.replace(from, to);
  }
  platform::PrivateResult sync_folder(const fs::path& folder) override { return real_.sync_folder(folder); }

  std::function<std::optional<std::string>(const std::string& name)> refuse;

 private:
  platform::SystemPrivateFileOps real_;
};

// Public: the tests' tables arrange it through a reference.
class ReconcileHome : public SigninFixture {
 public:
  ReconcileHome() {
    for (const fs::path& folder : {root.path() / "data", store_folder(), root.path() / "daemon", daemon_folder()}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    session::SessionManager::Parts parts;
    parts.home = store_folder();
    parts.daemon_device_folder = daemon_folder();
    parts.secret_store = device::make_secret_store(store_folder());
    parts.secret_store.ops = ops;
    parts.app_version = "0.3.21";
    manager = std::make_shared<session::SessionManager>(std::move(parts));
    *manager->lock_hardware() = desktop::test::fixture_hardware();
    attempt = signin->next_attempt();
  }
  ~ReconcileHome() override { stop_runtime(); }

  [[nodiscard]] fs::path store_folder() const { return root.path() / "data/device"; }
  [[nodiscard]] fs::path daemon_folder() const { return root.path() / "daemon/device"; }
  [[nodiscard]] device::SecretStore store() const { return device::make_secret_store(store_folder()); }

  void write_store_file(std::string_view name, std::string_view plaintext) const {
    ASSERT_TRUE(device::write_secret_store_file(store(), name, bytes_of(plaintext)));
  }
  [[nodiscard]] std::optional<std::string> store_file(std::string_view name) const {
    auto read = device::read_secret_store_file(store_folder(), name, false);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
  }
  void write_app_pin(const device::DevicePin& pin) const {
    ASSERT_TRUE(device::write_app_device_pin(store(), pin));
  }
  [[nodiscard]] std::optional<device::DevicePin> app_pin() const {
    return device::read_app_device_pin(store_folder()).pin;
  }
  void write_daemon_file(std::string_view name, const std::string& text) const {
    const fs::path file = daemon_folder() / name;
    write_text(file, text);
    ::chmod(file.c_str(), 0600);
  }
  [[nodiscard]] std::optional<device::DeviceKeys> keys_bin() const {
    auto read = device::read_device_keys(store());
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
  }

  // A fresh install under the app's id beside a daemon pinned to kDaemonId: the
  // app's pin and pair, never-registered.bin, the daemon's fitting identity.json;
  // the identity loaded.
  void fresh_install() {
    write_app_pin(pin_of(kAppId, "uid:1000"));
    write_store_file(device::kDeviceKeysFileName, keys_text(app_keys()));
    write_store_file(device::kNeverRegisteredFileName, "1");
    write_daemon_file(device::kDaemonPinFileName, *device::write_device_pin(pin_of(kDaemonId)));
    load();
  }
  // The identity loaded from the files; its device id.
  std::string load() {
    auto loaded = device::ensure_device_identity(*manager);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    return loaded ? loaded->get().device_id : "";
  }
  [[nodiscard]] std::string current_id() {
    auto loaded = device::ensure_device_identity(*manager);
    return loaded ? loaded->get().device_id : "";
  }

  // keys.bin and the current identity hold the daemon's pair, the app's is kept as
  // keys.prev-{its fingerprint}.bin; the current identity's device id.
  std::string expect_daemon_pair_taken() {
    const auto taken = keys_bin();
    EXPECT_TRUE(taken && same_keys(*taken, daemon_keys()));
    const auto kept = store_file("keys.prev-" + fingerprint_of(app_keys()) + ".bin");
    EXPECT_TRUE(kept && same_keys(*device::device_keys_of_text(*kept), app_keys()));
    const auto loaded = device::ensure_device_identity(*manager);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message;
      return "";
    }
    EXPECT_TRUE(same_keys(loaded->get().keys, daemon_keys()));
    return loaded->get().device_id;
  }

  // The daemon's view of operation 9.
  void daemon_holds(std::optional<std::string> device_id, std::optional<std::string> sign_pub,
                    bool has_session = true) {
    env->identity = native_transport::DaemonSessionIdentity{std::move(device_id), std::move(sign_pub), has_session};
  }

  // Every file of both folders by path: what must stay byte for byte.
  [[nodiscard]] std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> tree;
    for (const fs::path& folder : {store_folder(), daemon_folder()}) {
      for (const auto& entry : fs::directory_iterator(folder)) tree[entry.path().string()] = read_text(entry.path());
    }
    return tree;
  }
  [[nodiscard]] bool logged(const std::string& line) const { return std::ranges::count(log.lines(), line) == 1; }

  TempFolder root;
  ScopedEnv state_home{"XDG_STATE_HOME", (root.path() / "state").c_str()};
  std::shared_ptr<RefusingOps> ops = std::make_shared<RefusingOps>();
  std::shared_ptr<session::SessionManager> manager;
  std::uint64_t attempt = 0;
  CapturedLog log;
};

}  // namespace vorn::desktop::signin::test
