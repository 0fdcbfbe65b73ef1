#pragma once

// The daemon test program's operations on its native peer state, run by "serve"
// from standard input.

#include <optional>
#include <string>
#include <string_view>

namespace vornd_test {

// The result line of the operation `name`; nothing when it is not one of these:
//   storeDevice DEVICE   stores the device in the native peer state (no form checks)
std::optional<std::string> run_native_peer_operation(std::string_view name, std::string_view argument);

}  // namespace vornd_test
