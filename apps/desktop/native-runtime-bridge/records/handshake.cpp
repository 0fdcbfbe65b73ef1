#include "records/handshake.hpp"

namespace vorn::records {

bool capabilities_match(std::span<const std::string_view> expected, std::span<const std::string> list) {
  for (const auto want : expected) {
    std::size_t count = 0;
    for (const auto& have : list) {
      if (have == want) ++count;
    }
    if (count != 1) return false;
  }
  return true;
}

bool handshake_capabilities_ok(std::span<const std::string> list) {
  return list.size() == kHandshakeCapabilities.size() && capabilities_match(kHandshakeCapabilities, list);
}

}  // namespace vorn::records
