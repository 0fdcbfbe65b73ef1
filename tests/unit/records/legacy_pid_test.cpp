/*
 * Checks the reader of the older pid record, which shares the process start format with the
 * instance record but may leave that member out. A table pairs object and array texts with the
 * exact message each must give, and the closing checks compare the values that were read.
 */
#include "records/legacy_pid.hpp"

#include <gtest/gtest.h>

#include <string>

#include "read_helpers.hpp"

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

TEST(LegacyPidReading, process_start_may_be_absent_but_not_null) {
  // Left without its closing brace so that rows can append either "}" or further members.
  const std::string base = R"({"pid":77,"port":8123,"host":"127.0.0.1","version":"0.3.21","started_at":"t")";
  // Leaving process_start out is accepted but null is not, in the object and in the array form
  // alike. An array may therefore hold five or six elements, yet the message for four names the
  // full count of 6. The pid is a u32 and the port a u16; pid 0 reads, as reading sets no lower
  // limit above zero.
  const FailureCase cases[] = {
      {"five fields", base + "}", ""},
      {"with linux start", base + R"(,"process_start":{"os":"linux","boot_id":"b","start_ticks":"1"}})", ""},
      {"with windows start", base + R"(,"process_start":{"os":"windows","creation_filetime":"1"}})", ""},
      {"process_start null", base + R"(,"process_start":null})",
       "invalid type: null, expected internally tagged enum ProcessStart"},
      {"process_start twice", base + R"(,"process_start":["windows","1"],"process_start":["windows","1"]})",
       "duplicate field `process_start`"},
      {"seventh member", base + R"(,"install_id":"x"})",
       "unknown field `install_id`, expected one of `pid`, `port`, `host`, `version`, `started_at`, `process_start`"},
      {"port 65536", R"({"pid":77,"port":65536,"host":"h","version":"v","started_at":"t"})",
       "invalid value: integer `65536`, expected u16"},
      {"negative pid", R"({"pid":-1,"port":1,"host":"h","version":"v","started_at":"t"})",
       "invalid value: integer `-1`, expected u32"},
      {"pid 0 reads", R"({"pid":0,"port":1,"host":"h","version":"v","started_at":"t"})", ""},
      {"array of five", R"([77,8123,"127.0.0.1","0.3.21","t"])", ""},
      {"array of six", R"([77,8123,"127.0.0.1","0.3.21","t",["linux","b","1"]])", ""},
      {"array of four", R"([77,8123,"127.0.0.1","0.3.21"])",
       "invalid length 4, expected struct LegacyPid with 6 elements"},
      {"array with null start", R"([77,8123,"127.0.0.1","0.3.21","t",null])",
       "invalid type: null, expected internally tagged enum ProcessStart"},
      {"missing started_at", R"({"pid":77,"port":8123,"host":"h","version":"v"})", "missing field `started_at`"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_failure<LegacyPid>(c.text), c.message) << c.what;

  const auto bare = LegacyPid::from_json(base + "}");
  // Has to be fatal, since the next lines dereference the result.
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (LegacyPid{77, 8123, "127.0.0.1", "0.3.21", "t", std::nullopt}));
  // Five array elements must give the same record as the five named members, with process_start
  // empty.
  EXPECT_EQ(LegacyPid::from_json(R"([77,8123,"127.0.0.1","0.3.21","t"])"), *bare);
}

}  // namespace
}  // namespace vorn::records
