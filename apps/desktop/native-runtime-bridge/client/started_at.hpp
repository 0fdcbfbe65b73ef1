#pragma once

// The publication time an instance record carries: an RFC 3339 date and time in
// UTC ("Z"), as the runtime writes it.

#include <string_view>

namespace vorn::client {

// "YYYY-MM-DDTHH:MM:SS", an optional "." with one or more digits, then "Z"; the
// date a real one (leap years counted), hours to 23, minutes to 59, seconds to 60
// (a leap second). A numeric offset, even "+00:00", is not accepted.
[[nodiscard]] bool is_utc_rfc3339(std::string_view text);

}  // namespace vorn::client
