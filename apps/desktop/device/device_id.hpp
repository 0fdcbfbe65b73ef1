#pragma once

// Which device id this installation uses: a stored pin that still fits this machine
// and user, or an id computed now from the hardware; whether the daemon's pin fits;
// and the ids a key-exchange conflict may be tried with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "device/device_pin.hpp"
#include "device/hardware_ids.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::device {

struct DerivedDeviceId {
  std::string text;       // the canonical hardware text; empty when it cannot be formed
  std::string hw_hash;    // 64 lower-case hexadecimal digits
  std::string device_id;  // 26 characters of base32
  bool derived = false;   // false: a stored pin taken unchanged; true: computed now

  friend bool operator==(const DerivedDeviceId&, const DerivedDeviceId&) = default;
};

// The pin when it fits (its scope is this user's, or it has none, or the user has
// none; its machine id is this machine's, or either is empty); else the id computed
// now: the per-user id on a fresh install with a known user, the machine-wide id
// otherwise. None when fewer than two hardware identifiers are known.
[[nodiscard]] std::optional<DerivedDeviceId> derive_device_id(const std::optional<DevicePin>& pin,
                                                              const HardwareIds& ids, bool fresh);

// The daemon's pin is the id it reported, names this machine, and is accepted
// unchanged for this user; else why not.
[[nodiscard]] Result<DerivedDeviceId, std::string> daemon_pin_fits(const DevicePin& pin, const HardwareIds& ids,
                                                                   std::string_view reported_id);

// The user scope when `derived` is this user's per-user id, else none.
[[nodiscard]] std::optional<std::string> device_id_matches_scope(const DerivedDeviceId& derived,
                                                                 const HardwareIds& ids);

// A pin of `derived` for this machine, pinned now: v 2 with this user's scope when
// `derived` is this user's per-user id, else v 1 without one.
[[nodiscard]] DevicePin new_device_pin(const DerivedDeviceId& derived, const HardwareIds& ids);

// The ids to try, first occurrence kept, none of `excluded`: the app's pin in
// `store_folder`, the daemon's pin in `daemon_folder`, this user's id of `hw_hash`
// (the effective uid asked afresh), the machine-wide id of `hw_hash`.
[[nodiscard]] std::vector<std::string> candidate_device_ids(const std::filesystem::path& store_folder,
                                                            const std::filesystem::path& daemon_folder,
                                                            std::string_view hw_hash,
                                                            const std::vector<std::string>& excluded,
                                                            const platform::UserDataProtector& protector);
[[nodiscard]] std::vector<std::string> candidate_device_ids(const std::filesystem::path& store_folder,
                                                            const std::filesystem::path& daemon_folder,
                                                            std::string_view hw_hash,
                                                            const std::vector<std::string>& excluded);

}  // namespace vorn::desktop::device
