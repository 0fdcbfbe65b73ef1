/*
 * Pins which texts count as RFC 3339 date-times and which numbers come out of them. One table runs
 * the yes-or-no check over grammar and calendar cases; the other test compares the seven parsed
 * fields and confirms that the parser, too, refuses an offset out of range.
 */
#include "records/date_time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace vorn::records {
namespace {

TEST(Rfc3339DateTime, follows_the_grammar_and_the_calendar) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Leap years follow the Gregorian rule: 2024 divides by 4 and 2000 by 400, so both have a 29
  // February; 1900 divides by 100 but not by 400, and 2023 not by 4. Second 60 passes as a leap
  // second, 61 does not.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", true},
      {"2024-05-01t10:00:00z", true},
      {"2024-05-01T10:00:00+00:00", true},
      {"2024-05-01T10:00:00-23:59", true},
      {"2024-05-01T10:00:00+24:00", false},
      {"2024-05-01T10:00:00+01:60", false},
      {"2024-05-01T10:00:00+0100", false},
      {"2024-05-01T10:00:00+01", false},
      {"2024-05-01T10:00:00.5Z", true},
      {"2024-05-01T10:00:00.123456789012Z", true},
      {"2024-05-01T10:00:00.Z", false},
      {"2024-05-01T10:00:00,5Z", false},
      {"2024-05-01T23:59:60Z", true},
      {"2024-05-01T10:00:61Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T10:60:00Z", false},
      {"2024-05-01T10:00Z", false},
      {"2024-05-01T10:00:00", false},
      {"2024-05-01 10:00:00Z", false},
      {"2024-05-01", false},
      {"2024-02-29T00:00:00Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"1900-02-29T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2023-02-28T00:00:00Z", true},
      {"2024-04-31T00:00:00Z", false},
      {"2024-12-31T00:00:00Z", true},
      {"2024-00-10T00:00:00Z", false},
      {"2024-13-10T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"0000-01-01T00:00:00Z", true},
      {"24-05-01T10:00:00Z", false},
      {"+2024-05-01T10:00:00Z", false},
      {"2024-5-01T10:00:00Z", false},
      {"2024-05-01T10:00:00Z ", false},
      {" 2024-05-01T10:00:00Z", false},
      {"2024-05-01T10:00:00ZZ", false},
      {"2024-05-01T1:00:00Z", false},
      {"２024-05-01T10:00:00Z", false},  // a digit beyond ASCII
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.accepted) << c.text;
}

TEST(Rfc3339DateTime, gives_the_fields_as_written_with_the_offset_east_of_utc) {
  const auto parts = [](std::string_view text) {
    const auto p = parse_rfc3339_date_time(text);
    EXPECT_TRUE(p) << text;
    // A refused text gives seven zeros, so the comparison fails without reading an empty result.
    return p ? std::array{p->year, p->month, p->day, p->hour, p->minute, p->second, p->offset_minutes}
             : std::array<int, 7>{};
  };
  // The fraction .999 is not rounded into the seconds, and a small z means offset 0.
  EXPECT_EQ(parts("2024-02-29T23:59:60.999z"), (std::array{2024, 2, 29, 23, 59, 60, 0}));
  // The offset is in minutes: 5 * 60 + 30 = 330. A minus sign covers hours and minutes alike, so
  // -23:59 gives -(23 * 60 + 59) = -1439.
  EXPECT_EQ(parts("0001-12-01T05:06:07+05:30"), (std::array{1, 12, 1, 5, 6, 7, 330}));
  EXPECT_EQ(parts("2024-05-01T10:00:00-23:59"), (std::array{2024, 5, 1, 10, 0, 0, -1439}));
  EXPECT_FALSE(parse_rfc3339_date_time("2024-05-01T10:00:00+24:00"));
}

}  // namespace
}  // namespace vorn::records
