// The pull reader's unsigned integers: the whole 64-bit range, and the record
// readers' refusals of anything else.

#include "json/pull_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::json {
namespace {

TEST(PullReader, reads_unsigned_integers_and_refuses_other_values) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // none: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {" 18446744073709551615 ", 18446744073709551615ULL, ""},
      {"18446744073709551616", std::nullopt, "invalid type: floating point"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {"\"5\"", std::nullopt, "invalid type: string \"5\", expected u64"},
      {"01", std::nullopt, ""},
      {"", std::nullopt, "EOF while parsing a value"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    PullReader reader(test.text);
    std::uint64_t out = 7;
    const bool read = reader.read_unsigned(out) && reader.end();
    ASSERT_EQ(read, test.value.has_value());
    if (read) {
      EXPECT_EQ(out, *test.value);
    } else {
      EXPECT_TRUE(reader.failed());
      EXPECT_TRUE(reader.error().message.starts_with(test.error)) << reader.error().message;
    }
  }
}

}  // namespace
}  // namespace vorn::json
