#pragma once

// The date-time of RFC 3339 (section 5.6): a full date, "T", a time with optional
// fraction and an offset. Letters are matched in either case ("t", "z"), as ABNF
// literals are; the date must exist (leap years counted); hours run to 23, minutes
// to 59, seconds to 60; the fraction may have any number of digits; a numeric
// offset runs to 23:59 either way. No space in place of "T", no missing seconds, no
// missing offset. Callers with a narrower form (UTC only, upper case only, no leap
// second) add their own rule on top.

#include <optional>
#include <string_view>

namespace vorn::records {

// The fields of an accepted date-time as written; the fraction is dropped.
struct DateTimeParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_minutes = 0;  // east of UTC; "Z" is 0
};

[[nodiscard]] std::optional<DateTimeParts> parse_rfc3339_date_time(std::string_view text);
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text);

}  // namespace vorn::records
