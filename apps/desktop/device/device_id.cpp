/*
 * Settles on a device id by taking a stored pin when it agrees with the hardware readings and
 * computing one from the hardware fingerprint otherwise. derive_device_id makes that choice and
 * records it in the derived flag, which daemon_pin_fits reads to tell an accepted pin from a
 * replaced one. new_device_pin turns a result into a pin that can be stored, and
 * candidate_device_ids collects ids from both pins and from the hash alone. No state is kept
 * between calls.
 */
#include "device/device_id.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "device/daemon_files.hpp"
#include "device/hardware_fingerprint.hpp"
#include "device/utc_time.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::device {
namespace {

// A scope of invalid form counts as no scope, so a malformed reading is neither pinned nor used
// for an id.
std::optional<std::string> valid_scope(const HardwareIds& ids) {
  if (ids.user_scope && valid_os_user_scope(*ids.user_scope)) return ids.user_scope;
  return std::nullopt;
}

std::optional<std::string> pinned_id(const PinRead& read) {
  if (read.kind != PinRead::Kind::pin || !read.pin) return std::nullopt;
  return read.pin->device_id;
}

std::vector<std::string> candidates(const PinRead& app, const std::filesystem::path& daemon_folder,
                                    std::string_view hw_hash, const std::vector<std::string>& excluded) {
  // The order here is the order of trial. A pin that could not be read leaves an empty slot, which
  // the loop below skips, so the other sources still count.
  const std::optional<std::string> found[] = {
      pinned_id(app),
      pinned_id(read_daemon_device_pin(daemon_folder)),
      user_device_id(hw_hash, os_user_scope(::geteuid())),
      machine_device_id_from_hw_hash(hw_hash),
  };
  std::vector<std::string> ids;
  for (const auto& id : found) {
    if (!id || !records::is_device_id_text(*id) || std::ranges::find(excluded, *id) != excluded.end() ||
        std::ranges::find(ids, *id) != ids.end()) {
      continue;
    }
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

std::optional<DerivedDeviceId> derive_device_id(const std::optional<DevicePin>& pin, const HardwareIds& ids,
                                                bool fresh) {
  const std::string machine = pin_machine_id(ids);
  const std::optional<std::string> scope = valid_scope(ids);
  // A difference counts only when both sides are known. With a known scope, a v 2 pin of uid:501
  // fails for uid:502, while a v 1 pin passes for either user.
  if (pin && (!scope || pin->v != 2 || pin->scope == scope) &&
      (pin->machine_id.empty() || machine.empty() || pin->machine_id == machine)) {
    return DerivedDeviceId{canonical_hardware_text(ids).value_or(""), pin->hw_hash, pin->device_id, false};
  }
  auto fingerprint = hardware_fingerprint(ids);
  if (!fingerprint) return std::nullopt;
  // A fresh install with a known scope that gets no per-user id ends without an id; it does not
  // fall back to the machine-wide one.
  auto device_id = fresh && scope ? user_device_id(fingerprint->hw_hash, *scope)
                                  : std::optional<std::string>(fingerprint->machine_device_id);
  if (!device_id) return std::nullopt;
  return DerivedDeviceId{std::move(fingerprint->text), std::move(fingerprint->hw_hash), std::move(*device_id), true};
}

Result<DerivedDeviceId, std::string> daemon_pin_fits(const DevicePin& pin, const HardwareIds& ids,
                                                     std::string_view reported_id) {
  if (pin.device_id != reported_id) return fail(std::string("the daemon's pin is not the id it reported"));
  if (pin.machine_id.empty() || pin.machine_id != pin_machine_id(ids)) {
    return fail(std::string("the daemon's pin and this machine do not share a machine id"));
  }
  if (!valid_scope(ids)) return fail(std::string("the OS user of this app is unknown"));
  // derive_device_id also accepts a pin when a machine id is empty or the scope is unknown, so the
  // checks above rule those cases out first. A rejected pin makes it compute an id, and derived is
  // then true even if that id equals the reported one.
  auto derived = derive_device_id(pin, ids, false);
  if (!derived || derived->derived || derived->device_id != reported_id) {
    return fail(std::string("the daemon's pin does not fit this machine or OS user"));
  }
  return std::move(*derived);
}

std::optional<std::string> device_id_matches_scope(const DerivedDeviceId& derived, const HardwareIds& ids) {
  auto scope = valid_scope(ids);
  // Recomputing the id from the hash is the proof, because a DerivedDeviceId does not say which
  // kind of id it holds.
  if (!scope || user_device_id(derived.hw_hash, *scope) != derived.device_id) return std::nullopt;
  return scope;
}

DevicePin new_device_pin(const DerivedDeviceId& derived, const HardwareIds& ids) {
  DevicePin pin;
  pin.scope = device_id_matches_scope(derived, ids);
  pin.v = pin.scope ? 2 : 1;
  pin.device_id = derived.device_id;
  pin.hw_hash = derived.hw_hash;
  pin.machine_id = pin_machine_id(ids);
  pin.pinned_at = utc_seconds_text(system_unix_seconds());
  return pin;
}

std::vector<std::string> candidate_device_ids(const std::filesystem::path& store_folder,
                                              const std::filesystem::path& daemon_folder, std::string_view hw_hash,
                                              const std::vector<std::string>& excluded,
                                              const platform::UserDataProtector& protector) {
  return candidates(read_app_device_pin(store_folder, protector), daemon_folder, hw_hash, excluded);
}

std::vector<std::string> candidate_device_ids(const std::filesystem::path& store_folder,
                                              const std::filesystem::path& daemon_folder, std::string_view hw_hash,
                                              const std::vector<std::string>& excluded) {
  return candidates(read_app_device_pin(store_folder), daemon_folder, hw_hash, excluded);
}

}  // namespace vorn::desktop::device
