#pragma once

// Plain HTTP/1.1 requests to the daemon's loopback API over a RuntimeConnection,
// and the runtime handshake on top. A narrow writer and reader that accept only
// what the daemon sends; every read and write is preceded by a re-check of the
// daemon, every buffer that held the token is wiped, and a request is bounded to
// 3 seconds. An answer with another status than the expected one (202 for the
// shutdown, 200 otherwise) is an error of kind Other carrying an HttpFailure.

#include <optional>
#include <string>
#include <string_view>

#include "client/cancel.hpp"
#include "client/discovery.hpp"
#include "json/value.hpp"
#include "records/handshake.hpp"

namespace vorn::client {

inline constexpr std::string_view kHandshakePath = "/v1/runtime/handshake";
inline constexpr std::string_view kShutdownPath = "/v1/daemon/shutdown";

// The body of the answer. The method is "GET" or "POST", the path under "/v1/" in
// printable ASCII without space, the body at most 16384 bytes and a permit a
// lower-case UUID version 4 (sent as "x-vorn-native-permit"); otherwise the client
// refusal, before anything is sent.
[[nodiscard]] IoResult<std::string> send_runtime_request(RuntimeConnection& connection, std::string_view method,
                                                         std::string_view path, std::string_view body,
                                                         std::optional<std::string_view> permit,
                                                         const CancelFlag& cancel);

// Posts a fresh random nonce to /v1/runtime/handshake; the answer must repeat it and
// agree, field by field, with the registration and instance that discovery proved.
[[nodiscard]] IoResult<records::Handshake> perform_handshake(RuntimeConnection& connection,
                                                            const CancelFlag& cancel);

// The handshake as a JSON object value (members in name order), for the SDK's answer.
[[nodiscard]] json::JsonValue handshake_to_json(const records::Handshake& handshake);

}  // namespace vorn::client
