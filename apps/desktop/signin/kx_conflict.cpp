/*
 * Settles a key-exchange conflict by working out whose key the service holds, changing this
 * computer's identity to suit and reporting which change was made. The entry point takes the
 * remembered ids out of the manager's walk state, works on that local list and puts it back. With
 * no fingerprint the user gets an id of its own, with the app's own fingerprint the next candidate
 * id is tried, and with another one the daemon's key file decides. An identity that cannot be
 * loaded, daemon keys that cannot be read or a change that does not go through leaves the conflict
 * unsettled.
 */
#include "signin/kx_conflict.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "device/daemon_files.hpp"
#include "device/daemon_secret_check.hpp"
#include "device/device_id.hpp"
#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "device/secret_store.hpp"
#include "device_identity/identity_check.hpp"
#include "log/log.hpp"
#include "records/forms.hpp"
#include "session/daemon_keys.hpp"
#include "session/key_conflict.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::signin {
namespace {

namespace fs = std::filesystem;
using device::DeviceIdentity;
using device::DeviceKeys;

// Keeps each id once, in order of first use, so a repeated attempt under one id does not lengthen
// the list.
void remember(std::vector<std::string>& remembered, const std::string& id) {
  if (std::ranges::find(remembered, id) == remembered.end()) remembered.push_back(id);
}

// A change counts only when its registration was obtained too; without one the attempt ends, even
// if files have already changed.
KxSettlement settled_as(KxSettlement kind, bool registered) { return registered ? kind : KxSettlement::unsettled; }

void cannot_tell(std::string_view text) {
  log::error(session::kLogTarget,
             "cannot tell whether the daemon holds the registered device key ({}); nothing changed", text);
}

// The service holds the daemon's key for this computer: keys.bin takes the daemon's
// pair, the app's kept first as keys.prev-{its fingerprint}.bin.
KxSettlement take_daemon_pair(session::SessionManager& manager, const DeviceIdentity& app, DeviceKeys daemon) {
  if (auto written = session::replace_device_keys(manager.secret_store(), app.keys, daemon); !written) {
    log::error(session::kLogTarget, "cannot take over the daemon's device keys ({}); nothing changed",
               written.error());
    return KxSettlement::unsettled;
  }
  log::warn(session::kLogTarget,
            "the cloud holds the daemon's device key for this computer; keys.bin now holds the daemon's pair");
  // The cache follows the files, so a failed write above leaves the app on its old pair. Only the
  // keys change; the device id stays the app's.
  if (!session::cache_device_identity(manager.identity(),
                                      DeviceIdentity{app.text, app.hw_hash, app.device_id, std::move(daemon)})) {
    return KxSettlement::unsettled;
  }
  return settled_as(KxSettlement::daemon_key, session::build_device_registration(manager).has_value());
}

// What the daemon's keys.json says of a fingerprint that is not this device's own.
KxSettlement settle_by_daemon_keys(session::SessionManager& manager, const DeviceIdentity& app,
                                   std::string_view fingerprint) {
  const fs::path folder = manager.device_folder();
  // The path is checked before anything is read from it, so no keys are taken from a path that
  // fails.
  if (auto checked = device::check_daemon_secret_path(folder / device::kDaemonKeysFileName); !checked) {
    cannot_tell(checked.error());
    return KxSettlement::unsettled;
  }
  device::DaemonKeysRead read = device::read_daemon_device_keys(folder);
  switch (read.kind) {
    case device::DaemonKeysRead::Kind::absent:
      cannot_tell(session::kDaemonHasNoKeys);
      return KxSettlement::unsettled;
    case device::DaemonKeysRead::Kind::unreadable:
    case device::DaemonKeysRead::Kind::damaged:
      log::warn(device::kDeviceLogTarget, "daemon device keys unusable for a key conflict ({})", read.message);
      cannot_tell(read.message);
      return KxSettlement::unsettled;
    case device::DaemonKeysRead::Kind::keys: break;
  }
  if (!read.keys) return KxSettlement::unsettled;
  if (device::kx_fingerprint(*read.keys).value_or("") == fingerprint) {
    return take_daemon_pair(manager, app, std::move(*read.keys));
  }
  // The registered key is neither the app's nor the daemon's present one. A kept backup of it
  // shows that this computer once used it, so it is no sign of another user and must not lead to a
  // new id.
  if (session::kept_keys_exist(manager.secret_store().folder, folder, fingerprint)) {
    log::error(session::kLogTarget,
               "the cloud holds a key this computer replaced earlier (a keys.prev-* backup exists); not moving to "
               "another device id");
    return KxSettlement::unsettled;
  }
  return settled_as(KxSettlement::other_os_user, session::resolve_key_conflict(manager, app).has_value());
}

KxSettlement settle(session::SessionManager& manager, std::optional<std::string_view> fingerprint,
                    std::vector<std::string>& remembered) {
  const auto loaded = device::ensure_device_identity(manager);
  if (!loaded) return KxSettlement::unsettled;
  const DeviceIdentity& app = loaded->get();
  remember(remembered, app.device_id);
  if (!fingerprint) {
    return settled_as(KxSettlement::other_os_user, session::resolve_key_conflict(manager, app).has_value());
  }
  // The fingerprint comes from outside, so its form is checked before it is compared or used to
  // look for kept keys.
  if (!records::is_lower_hex(*fingerprint, 64)) return KxSettlement::unsettled;
  const auto own = device::kx_fingerprint(app.keys);
  if (!own) return KxSettlement::unsettled;
  if (*own != *fingerprint) return settle_by_daemon_keys(manager, app, *fingerprint);
  const auto candidates = device::candidate_device_ids(manager.secret_store().folder, manager.device_folder(),
                                                       app.hw_hash, remembered);
  if (candidates.empty()) return KxSettlement::unsettled;
  // The chosen id is remembered before it is tried, so it counts as used even if registering
  // fails. With A remembered and B and C as candidates, B is tried; a further conflict under B
  // then leaves C.
  remember(remembered, candidates.front());
  return settled_as(KxSettlement::walk,
                    session::resolve_key_conflict_walk(manager, app, candidates.front()).has_value());
}

}  // namespace

KxSettlement resolve_kx_conflict_for_signin(session::SessionManager& manager,
                                            std::optional<std::string_view> fingerprint) {
  if (manager.is_signed_in()) return KxSettlement::unsettled;
  // The guard is a temporary that ends with this statement, so the walk lock is free while the
  // settling reads files and calls the manager.
  std::vector<std::string> remembered = std::exchange(manager.lock_kx_walk()->remembered, {});
  const KxSettlement settlement = settle(manager, fingerprint, remembered);
  auto walk = manager.lock_kx_walk();
  // The list goes back whatever the outcome, so ids tried in a failed attempt are not offered
  // again.
  walk->remembered = std::move(remembered);
  if (settlement == KxSettlement::other_os_user) walk->keep = true;
  return settlement;
}

}  // namespace vorn::desktop::signin
