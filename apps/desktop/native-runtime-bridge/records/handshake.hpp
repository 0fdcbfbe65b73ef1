#pragma once

// The daemon's answer to the runtime handshake, which proves that the daemon on a
// home's loopback endpoint is the one registered for that home and runs under the
// current lease. The request body ({nonce, protocol}) is no Handshake.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/tags.hpp"

namespace vorn::records {

// The features the daemon offers, in the order the runtime writes them. The client
// accepts a list of exactly these, each once, in any order.
inline constexpr std::array<std::string_view, 7> kHandshakeCapabilities = {
    "auth.loopback", "auth.device_code", "auth.install",     "engine.status",
    "engine.install", "profiles.managed", "automation.scoped",
};

struct Handshake {
  std::string protocol;
  std::string nonce;
  std::string install_id;
  std::string generation;
  std::string app_version;
  std::string target;
  std::uint32_t pid = 0;
  std::string home;
  std::string daemon_sha256;
  std::string auth_protocol;
  std::string engine_ticket;
  std::vector<std::string> capabilities;
  Lifecycle lifecycle = Lifecycle::desktop;

  // Read with all thirteen members required. As a value (the runtime's answer and the
  // SDK result): pid a number, capabilities a list of texts, lifecycle its name, the
  // rest texts, members in name order.
  VORN_JSON_RECORD(Handshake);

  friend bool operator==(const Handshake&, const Handshake&) = default;
};

// The body a client posts to /v1/runtime/handshake: {nonce, protocol}.
[[nodiscard]] json::JsonValue handshake_request(std::string_view nonce);

// True when each expected capability occurs exactly once in `list`.
[[nodiscard]] bool capabilities_match(std::span<const std::string_view> expected,
                                      std::span<const std::string> list);

// The client's acceptance of an answer's list: exactly the expected number of
// entries, each expected capability once.
[[nodiscard]] bool handshake_capabilities_ok(std::span<const std::string> list);

}  // namespace vorn::records
