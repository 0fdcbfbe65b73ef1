#pragma once

// The two answers to a valid SDK request. Both are written compact, with the keys
// of every object, nested ones included, in ascending byte order, standard JSON
// escaping, and at most 65536 bytes.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "sdk/client_error.hpp"

namespace vorn::sdk {

inline constexpr std::size_t kEnvelopeLimit = 65536;

// {"failure":{"details":{"next_action"},"error","message"},"nonce","ok":false,
// "operation","schema","status"}
[[nodiscard]] json::JsonValue failure_envelope(std::string_view nonce, const ClientError& error);

// {"engine","handshake","nonce","ok":true,"operation","schema"}: the verified
// default engine entry and the daemon's verified handshake, each as an object.
[[nodiscard]] json::JsonValue success_envelope(std::string_view nonce, json::JsonValue handshake,
                                               json::JsonValue engine);

// The envelope's bytes; nothing when they would be longer than 65536.
[[nodiscard]] std::optional<std::string> encode_envelope(const json::JsonValue& envelope);

}  // namespace vorn::sdk
