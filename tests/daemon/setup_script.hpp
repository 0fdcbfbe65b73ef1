#pragma once

// The scripted set-up run of a scenario, in place of the bridge's set-up:
//
//   "setup": {"exit": 7}         exits with that code (0 to 255) at once
//   "setup": {"exit": "never"}   runs until killed
//   "setup": {"exit": 0, "change": "/path"}
//                                first appends one byte to that file (a payload
//                                file changed while the set-up ran)
//
// The run's arguments go to the record file first, as for every daemon command line.

#include <optional>
#include <string>

#include "json/value.hpp"

namespace vornd_test {

struct SetupScript {
  std::optional<int> exit_code;  // none: never exits
  std::optional<std::string> change;
};

// Reads the scenario's "setup" member; false when it is there but invalid.
[[nodiscard]] bool read_setup_script(const vorn::json::JsonValue& scenario, std::optional<SetupScript>& out);

[[noreturn]] void run_setup_script(const SetupScript& script);

}  // namespace vornd_test
