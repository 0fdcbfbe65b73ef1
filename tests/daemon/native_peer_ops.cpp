/*
 * Parses the argument of "storeDevice" into a device record and hands it to the native peer's
 * store, answering "null" on success and an "error: " line otherwise; any other name yields
 * nothing.
 */
#include "native_peer_ops.hpp"

#include "native_peer/native_peer.hpp"
#include "records/device.hpp"
#include "runtime_error/diagnostics.hpp"

namespace vornd_test {

std::optional<std::string> run_native_peer_operation(std::string_view name, std::string_view argument) {
  using namespace vorn;
  if (name != "storeDevice") return std::nullopt;
  auto device = records::Device::from_json(argument);
  if (!device) return "error: device";
  const auto stored = native_peer::store_native_peer_device(std::move(*device));
  if (stored) return "null";
  return "error: " + runtime::display_text(stored.error()) + " [" + runtime::format_diagnostics(stored.error()) + "]";
}

}  // namespace vornd_test
