#pragma once

// What a failed native-auth call returns, and how a reply that is not the
// endpoint's success is classified: the service's error envelope, read strictly and
// checked against the reply's status and its Retry-After line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/native_proof.hpp"
#include "common/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "native_transport/error_code.hpp"

namespace vorn::desktop::cloud {

struct NativeCallError {
  enum class Kind : std::uint8_t {
    Build,       // the request could not be formed; nothing was sent
    Transport,   // not sent, or no reply head arrived
    Unexpected,  // a reply arrived that cannot be used
    NotFound,    // 404 to the capabilities endpoint
    Status,      // 400 to 599, a status that carries no envelope
    Refused,     // the service's refusal, read and checked
  };
  Kind kind = Kind::Build;
  std::uint16_t status = 0;
  // Refused only.
  std::optional<native_transport::NativeErrorCode> code;
  std::optional<std::uint32_t> retry_after_s;
  std::optional<std::string> registered_kx_fingerprint;  // 64 lower-case hex digits, else empty

  [[nodiscard]] static NativeCallError of(Kind kind, std::uint16_t status = 0) { return {kind, status, {}, {}, {}}; }
  friend bool operator==(const NativeCallError&, const NativeCallError&) = default;
};

// The strict reading every native reply body passes before a record is read: one
// JSON value, nested at most 127 deep, nothing but white space after it, and no key
// repeated in any object ("duplicate native JSON key"). Texts of the parsed value
// are wiped before it goes: a body may carry tokens.
[[nodiscard]] Result<void, json::RecordParseError> parse_native_json(std::string_view body);

using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

// The error of a reply whose status is not the endpoint's success status.
[[nodiscard]] NativeCallError parse_native_response(NativeEndpoint endpoint, std::uint16_t status,
                                                    const ReplyHeaders& headers, std::string_view body);

}  // namespace vorn::desktop::cloud
