/*
 * Translates native error codes to wire text, log name and HTTP status, and wire text back to a
 * code. Both directions rest on one table whose row number is the enum's numeric value.
 */
#include "native_transport/error_code.hpp"

#include <array>

namespace vorn::desktop::native_transport {
namespace {

struct CodeEntry {
  std::string_view wire;
  std::string_view name;
  std::uint16_t status;
};

// Rows must follow the enum's declaration order: `SlowDown` has the value 12, so row 12 must be
// its row. A row too few still compiles and leaves an empty last entry, with status 0.
constexpr std::array<CodeEntry, kNativeErrorCodeCount> kCodes{{
    {"auth.native.invalid_request", "InvalidRequest", 400},
    {"auth.native.invalid_proof", "InvalidProof", 401},
    {"auth.native.unauthorized", "Unauthorized", 401},
    {"auth.native.not_found", "NotFound", 404},
    {"auth.native.denied", "Denied", 410},
    {"auth.native.cancelled", "Cancelled", 410},
    {"auth.native.expired", "Expired", 410},
    {"auth.native.used", "Used", 409},
    {"auth.native.committed", "Committed", 409},
    {"auth.native.busy", "Busy", 409},
    {"auth.native.account_changed", "AccountChanged", 409},
    {"auth.native.idempotency_conflict", "IdempotencyConflict", 409},
    {"auth.native.slow_down", "SlowDown", 429},
    {"auth.native.rate_limited", "RateLimited", 429},
    {"auth.native.unavailable", "Unavailable", 503},
    {"auth.native.unsupported", "Unsupported", 426},
    {"device.key_conflict", "DeviceKeyConflict", 409},
    {"device.kx_conflict", "DeviceKxConflict", 409},
    {"device.limit", "DeviceLimit", 403},
    {"workspace.suspended", "WorkspaceSuspended", 403},
    {"workspace.lapsed", "WorkspaceLapsed", 403},
}};

// The index is not checked, so `code` must be a declared enumerator.
const CodeEntry& entry(NativeErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view wire_text(NativeErrorCode code) { return entry(code).wire; }
std::string_view log_name(NativeErrorCode code) { return entry(code).name; }
std::uint16_t http_status(NativeErrorCode code) { return entry(code).status; }

// Matching is by exact, case-sensitive text: "auth.native.busy" is found in row 9 and becomes
// `Busy`.
std::optional<NativeErrorCode> from_name(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].wire == text) return static_cast<NativeErrorCode>(i);
  }
  return std::nullopt;
}

}  // namespace vorn::desktop::native_transport
