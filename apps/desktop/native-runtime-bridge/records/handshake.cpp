#include "records/handshake.hpp"

namespace vorn::records {

json::JsonValue Handshake::to_json_value() const {
  json::JsonObjectBuilder b;
  b.put("protocol", protocol);
  b.put("nonce", nonce);
  b.put("install_id", install_id);
  b.put("generation", generation);
  b.put("app_version", app_version);
  b.put("target", target);
  b.put("pid", pid);
  b.put("home", home);
  b.put("daemon_sha256", daemon_sha256);
  b.put("auth_protocol", auth_protocol);
  b.put("engine_ticket", engine_ticket);
  b.put("capabilities", json::text_list(capabilities));
  b.put("lifecycle", lifecycle_as_str(lifecycle));
  return std::move(b).finish();
}

json::JsonValue handshake_request(std::string_view nonce) {
  json::JsonObjectBuilder b;
  b.put("nonce", nonce);
  b.put("protocol", kRuntimeProtocol);
  return std::move(b).finish();
}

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
