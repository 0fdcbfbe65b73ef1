#pragma once

// The error of every bearer request to the account service: a transport failure
// ("network", status 0), a request that could not be formed ("internal"), a reply
// without the expected form ("invalid_response"), or the service's own refusal (its
// code, else "http_" and the status).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vorn::desktop::cloud {

struct CloudError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;                // 0: no reply was received, or nothing was sent
  std::optional<json::JsonValue> details;  // only from the service's error body

  // The log form: message + " (" + code + ", HTTP " + status + ")".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const CloudError&, const CloudError&) = default;
};

// The error of a reply the caller does not accept, from its body: {"error":"code",
// "message":…, "details":…} or {"error":{"code":…, "message":…, "details":…}};
// anything else is "http_" + status with path + " answered " + status.
[[nodiscard]] CloudError cloud_error_from_response(std::string_view path, std::uint16_t status,
                                                   std::string_view body_text);

}  // namespace vorn::desktop::cloud
