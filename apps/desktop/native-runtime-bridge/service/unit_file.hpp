#pragma once

// The settings of a systemd unit file, read the way systemd reads them, so that a
// unit can be compared setting by setting with the one it must be.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::service {

struct UnitSetting {
  std::string section;  // "Service", without the brackets
  std::string key;
  std::string value;    // white space around it removed

  friend bool operator==(const UnitSetting&, const UnitSetting&) = default;
};

// Every setting in file order; comments ("#", ";") and blank lines aside. Nothing
// when the text is not plainly a unit file: a line continued by a trailing
// backslash, a setting before the first section, a line that is none of these.
[[nodiscard]] std::optional<std::vector<UnitSetting>> parse_unit_settings(std::string_view text);

}  // namespace vorn::service
