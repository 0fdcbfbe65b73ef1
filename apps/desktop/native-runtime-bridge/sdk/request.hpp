#pragma once

// The SDK request: the bytes a client hands over, validated in a fixed order into
// a ClientRequest. Validation reads nothing but the bytes; a request that fails it
// gets no envelope and never reaches the runtime.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sdk/binding.hpp"

namespace vorn::sdk {

inline constexpr std::size_t kRequestLimit = 16384;
inline constexpr std::string_view kClientSchema = "vorn-runtime-client/v1";
inline constexpr std::string_view kResolveOperation = "resolve-direct-engine";

// How a request ends without an envelope.
enum class RequestFailure : std::uint8_t { invalid_request, internal };

struct ClientRequest {
  std::string nonce;  // 43 characters of the URL-safe base64 alphabet, never decoded
  std::string_view operation = kResolveOperation;
  ClientBinding binding;
  std::optional<std::string> engine_version;  // none: any release of the default engine
};

// In this order: 1 to 16384 bytes; no leading EF BB BF; UTF-8; one value of the
// strict release reader; an object; "schema", "nonce" (the form only), "operation";
// exactly the five keys; "binding"; "engine_version" null or an engine version.
// The first broken rule gives `invalid_request`.
[[nodiscard]] Result<ClientRequest, RequestFailure> validate_client_request(std::string_view bytes);

}  // namespace vorn::sdk
