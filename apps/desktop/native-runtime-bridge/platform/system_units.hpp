#pragma once

// The system's service units as the service manager has them loaded. The layer
// reports what it finds; which configuration is acceptable is decided above it.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

struct SystemUnitFacts {
  std::string text;           // the loaded unit file's bytes
  bool has_drop_ins = false;  // drop-in files extend it
  bool enabled = false;       // enabled for multi-user.target
};

class SystemUnits {
 public:
  virtual ~SystemUnits() = default;
  // Nothing when no unit of that name exists; an error when the manager cannot answer.
  [[nodiscard]] virtual Result<std::optional<SystemUnitFacts>, OsError> read_unit(std::string_view name) const = 0;
  // The name of the unit this process runs in ("<name>.service").
  [[nodiscard]] virtual Result<std::string, OsError> current_unit() const = 0;
};

// systemd, asked with a fixed argument vector (no shell). In test builds the folder
// named by VORN_TEST_SYSTEMD_UNITS stands for it when that variable is set: the unit
// files, their "<unit>.d" drop-in folders, "multi-user.target.wants/<unit>"
// entries for enabled units, and a file "current-unit" holding the name of the
// unit the process runs in.
[[nodiscard]] const SystemUnits& system_units();

}  // namespace vorn::platform
