#pragma once

// The daemon test program's operations on its native peer state, run by "serve"
// from standard input.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native_peer/native_peer.hpp"
#include "records/device.hpp"
#include "runtime_error/diagnostics.hpp"

namespace vornd_test {

// The result line of the operation `name`; nothing when it is not one of these:
//   storeDevice DEVICE   stores the device in the native peer state (no form checks)
inline std::optional<std::string> run_native_peer_operation(std::string_view name, std::string_view argument) {
  using namespace vorn;
  if (name != "storeDevice") return std::nullopt;
  auto device = records::Device::from_json(argument);
  if (!device) return "error: device";
  const auto stored = native_peer::store_native_peer_device(std::move(*device));
  if (stored) return "null";
  return "error: " + runtime::display_text(stored.error()) + " [" + runtime::format_diagnostics(stored.error()) + "]";
}

}  // namespace vornd_test
