/*
 * Replaces the desktop's device keys with those of the running daemon. The daemon's key file must
 * pass the path check, be readable and hold the signing key the daemon reported before anything is
 * written. The current keys are then saved under a name made from their own fingerprint, and only
 * after that is the key file overwritten, so a failure part way leaves a usable pair on disk.
 */
#include "session/daemon_keys.hpp"

#include <utility>

#include "device/daemon_files.hpp"
#include "device/daemon_secret_check.hpp"
#include "device/device_keys_file.hpp"
#include "device/secret_store.hpp"

namespace vorn::desktop::session {
namespace {

using Kind = DaemonKeysError::Kind;

std::unexpected<DaemonKeysError> failed(Kind kind, std::string message) {
  return std::unexpected(DaemonKeysError{kind, std::move(message)});
}

// `keys` in the key file's text form as the secret-store file `name`; the text is
// wiped when released.
Result<void, std::string> store_keys(const device::SecretStore& store, std::string_view name,
                                     const device::DeviceKeys& keys) {
  auto file = device::device_keys_to_file(keys);
  if (!file) return std::unexpected(std::move(file.error()));
  const SecretText text = device::write_device_keys_file(*file);
  return device::write_secret_store_file(store, name, text.bytes().bytes());
}

}  // namespace

Result<device::DeviceKeys, DaemonKeysError> adopt_daemon_device_keys(SessionManager& manager,
                                                                     std::string_view reported_sign_pub,
                                                                     const device::DeviceKeys& current) {
  const auto folder = manager.device_folder();
  // Comes before the read, so a file at a refused path is never opened here.
  if (auto checked = device::check_daemon_secret_path(folder / device::kDaemonKeysFileName); !checked) {
    return failed(Kind::not_adoptable, std::move(checked.error()));
  }
  auto read = device::read_daemon_device_keys(folder);
  if (read.kind == device::DaemonKeysRead::Kind::absent) {
    return failed(Kind::not_adoptable, std::string(kDaemonHasNoKeys));
  }
  // A result marked as keys but carrying none is also treated as unreadable, which makes the
  // dereferences below valid.
  if (read.kind != device::DaemonKeysRead::Kind::keys || !read.keys) {
    return failed(Kind::unreadable, std::move(read.message));
  }
  // Ties the file to the running process: a key file changed since the daemon loaded its keys has
  // another public key and is not adopted.
  if (device::base64_padded(read.keys->sign_public()) != reported_sign_pub) {
    return failed(Kind::not_adoptable, std::string(kDaemonKeysNotReported));
  }
  if (auto replaced = replace_device_keys(manager.secret_store(), current, *read.keys); !replaced) {
    return failed(Kind::write_failed, std::move(replaced.error()));
  }
  return std::move(*read.keys);
}

Result<void, std::string> replace_device_keys(const device::SecretStore& store, const device::DeviceKeys& current,
                                              const device::DeviceKeys& replacement) {
  // Taken from the old keys, so backups of different pairs get different names. If it cannot be
  // computed, the function returns before any write.
  const std::string fingerprint = VORN_TRY(device::kx_fingerprint(current));
  VORN_TRY_VOID(store_keys(store, "keys.prev-" + fingerprint + ".bin", current));
  return store_keys(store, device::kDeviceKeysFileName, replacement);
}

}  // namespace vorn::desktop::session
