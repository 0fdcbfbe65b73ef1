#pragma once

// What the machine and the operating-system user look like: the hardware
// identifiers the device id is derived from, read once per process, and their one
// canonical text. Every identifier is optional; an absent one and one that
// normalises to the empty text count the same everywhere.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"
#include "platform/lock_ranks.hpp"

namespace vorn::desktop::device {

enum class HardwareOs : std::uint8_t { Windows, Linux, Macos };

// "windows", "linux", "macos": the first field of the canonical text.
[[nodiscard]] std::string_view hardware_os_text(HardwareOs os);

struct HardwareIds {
  std::optional<std::string> machine_guid;  // the first line of /etc/machine-id
  std::optional<std::string> disk_serial;   // the serial of the root file system's disk
  std::optional<std::string> cpu_name;      // "model name" of the first CPU
  // Never read here: the kernel lets only root read the board's serial, so the
  // user, root and the daemon's account would compute different machine ids.
  std::optional<std::string> board_serial;
  std::optional<std::string> user_scope;  // "uid:" and the effective uid
  HardwareOs os = HardwareOs::Linux;

  friend bool operator==(const HardwareIds&, const HardwareIds&) = default;
};

// Where the identifiers are read: the root folder the system files are found below,
// the effective uid and the device of the root file system.
struct HardwareSources {
  std::filesystem::path root;
  uid_t euid = 0;
  dev_t root_device = 0;

  // "/", geteuid() and the device of "/".
  [[nodiscard]] static HardwareSources system();
};

// The process's one reading, kept once it has a canonical text. Its lock is held
// for a whole read, so concurrent callers wait for that one read.
using HardwareCache = NamedLock<std::optional<HardwareIds>>;
inline constexpr RankedName kHardwareLock{"hardware reading", lock_ranks::kHardwareReading};

// The operating-system user scope of `euid`: "uid:" and the decimal uid.
[[nodiscard]] std::string os_user_scope(uid_t euid);

// The cached reading, or a fresh one; cached only when it has a canonical text, so
// a poorer reading is repeated by the next call. Never fails: what cannot be read
// is absent.
[[nodiscard]] HardwareIds read_hardware_ids(HardwareCache& cache, const HardwareSources& sources);

// The value with Unicode white-space runs made single spaces and trimmed; the empty
// text for an absent value or a placeholder ("To Be Filled By O.E.M.", "N/A", "0",
// ...) in any letter case. The letter case of a kept value is unchanged.
[[nodiscard]] std::string normalize_hardware_id(const std::optional<std::string>& value);

// The normalised machine guid in lower case (empty when absent): the machine id of
// every device pin.
[[nodiscard]] std::string pin_machine_id(const HardwareIds& ids);

// "os|machine|disk|cpu|board" of the normalised identifiers (the machine guid in
// lower case, the others in their own), or none when fewer than two are non-empty.
// The user scope is not part of it.
[[nodiscard]] std::optional<std::string> canonical_hardware_text(const HardwareIds& ids);

}  // namespace vorn::desktop::device
