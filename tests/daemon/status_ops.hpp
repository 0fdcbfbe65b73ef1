#pragma once

// The daemon test program's status operations of a home: runtimeStatus, runtimeStop,
// runtimeServerStatus and runtimeServerInstructions, each the bridge's own operation.

#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vornd_test {

using StatusOperation = vorn::runtime::IoResult<std::string> (*)(std::string_view argument);

// The operation of that name; null for another name.
[[nodiscard]] StatusOperation status_operation(std::string_view name);

}  // namespace vornd_test
