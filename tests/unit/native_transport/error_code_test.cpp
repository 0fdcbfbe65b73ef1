// The native-auth codes: wire text, log name and HTTP status of each, in order, and
// the exact reading of a wire text.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "native_transport/error_code.hpp"

namespace {

using namespace vorn::desktop::native_transport;

TEST(NativeErrorCodes, each_text_maps_to_its_name_and_status_and_back) {
  // The order of the rows matters: row i must describe the code whose enum value is i. A new code
  // therefore needs its row at the matching position, not simply at the end.
  const std::vector<std::tuple<std::string, std::string, int>> table = {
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
  };
  // Compares the table with the declared count, so a code added without a row fails here instead
  // of going untested.
  ASSERT_EQ(table.size(), kNativeErrorCodeCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [text, name, status] = table[i];
    SCOPED_TRACE(text);
    const auto code = from_name(text);
    ASSERT_TRUE(code);
    // Ties the position to the enum value. For example, auth.native.invalid_request is row 0 and
    // must read as the code with value 0.
    EXPECT_EQ(static_cast<std::size_t>(*code), i);
    EXPECT_EQ(wire_text(*code), text);
    EXPECT_EQ(log_name(*code), name);
    EXPECT_EQ(http_status(*code), status);
  }
}

TEST(NativeErrorCodes, only_the_exact_wire_text_is_read) {
  // A capital letter, the log name without its prefix, a trailing space, an empty text and the
  // bare prefix must each be refused: nothing is trimmed, folded or completed.
  for (const std::string text : {"auth.native.Denied", "Denied", "auth.native.denied ", "", "auth.native"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(from_name(text));
  }
}

}  // namespace
