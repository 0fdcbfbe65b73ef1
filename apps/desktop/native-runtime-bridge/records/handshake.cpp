/*
 * Maps the handshake answer to its JSON members, builds the request body and judges the answer's
 * capability list. The list check joins a length test with a count of each expected name, so order
 * is free but extras and repeats are not. The other members, such as the nonce, are not compared
 * here.
 */
#include "records/handshake.hpp"

#include "json/record_fields.hpp"

namespace vorn::records {

VORN_JSON_FIELDS(Handshake, "struct Handshake",
                 json::field<&Handshake::protocol>("protocol"),
                 json::field<&Handshake::nonce>("nonce"),
                 json::field<&Handshake::install_id>("install_id"),
                 json::field<&Handshake::generation>("generation"),
                 json::field<&Handshake::app_version>("app_version"),
                 json::field<&Handshake::target>("target"),
                 json::field<&Handshake::pid>("pid"),
                 json::field<&Handshake::home>("home"),
                 json::field<&Handshake::daemon_sha256>("daemon_sha256"),
                 json::field<&Handshake::auth_protocol>("auth_protocol"),
                 json::field<&Handshake::engine_ticket>("engine_ticket"),
                 json::field<&Handshake::capabilities>("capabilities"),
                 json::field<&Handshake::lifecycle>("lifecycle"));

json::JsonValue handshake_request(std::string_view nonce) {
  json::JsonObjectBuilder b;
  b.put("nonce", nonce);
  b.put("protocol", kRuntimeProtocol);
  return std::move(b).finish();
}

// Extra entries in `list` are ignored, and an empty `expected` matches anything; a caller that
// wants an exact set must also compare the sizes.
bool capabilities_match(std::span<const std::string_view> expected, std::span<const std::string> list) {
  for (const auto want : expected) {
    std::size_t count = 0;
    for (const auto& have : list) {
      if (have == want) ++count;
    }
    // Zero means the capability is missing, two or more that it is repeated.
    if (count != 1) return false;
  }
  return true;
}

bool handshake_capabilities_ok(std::span<const std::string> list) {
  // With seven entries and seven distinct names each found once, no place is left for an unknown
  // one.
  return list.size() == kHandshakeCapabilities.size() && capabilities_match(kHandshakeCapabilities, list);
}

}  // namespace vorn::records
