#include "records/date_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

TEST(Rfc3339DateTime, follows_the_grammar_and_the_calendar) {
  struct Case {
    std::string text;
    bool accepted;
  };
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

}  // namespace
}  // namespace vorn::records
