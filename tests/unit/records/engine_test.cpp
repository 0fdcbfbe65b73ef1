#include "records/engine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(EngineSums, reads_digest_lines_or_nothing) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<EngineSums> sums;
  };
  const Case cases[] = {
      {"two lines", kA + "  chrome\n" + kB + "  locales/en-US.pak\n",
       EngineSums{{"chrome", kA}, {"locales/en-US.pak", kB}}},
      {"blank lines between", "\n" + kA + "  chrome\n\n\n" + kB + "  lib.so\n", EngineSums{{"chrome", kA}, {"lib.so", kB}}},
      {"only a line feed", "\n", EngineSums{}},
      {"empty", "", std::nullopt},
      {"no final line feed", kA + "  chrome", std::nullopt},
      {"carriage return line ends", kA + "  chrome\r\n", std::nullopt},
      {"one space", kA + " chrome\n", std::nullopt},
      {"digest 63", std::string(63, 'a') + "  chrome\n", std::nullopt},
      {"digest 65", std::string(65, 'a') + "  chrome\n", std::nullopt},
      {"digest upper", std::string(64, 'A') + "  chrome\n", std::nullopt},
      {"same name twice", kA + "  chrome\n" + kA + "  chrome\n", std::nullopt},
      {"two pairs of spaces", kA + "  chr  ome\n", std::nullopt},  // the name keeps a space
      {"three spaces", kA + "   chrome\n", std::nullopt},          // the name begins with one
      {"absolute name", kA + "  /chrome\n", std::nullopt},
      {"dot dot", kA + "  ../chrome\n", std::nullopt},
      {"not utf-8", kA + "  chr\xffome\n", std::nullopt},
      {"empty name", kA + "  \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_engine_sums(c.text), c.sums) << c.what;
}

}  // namespace
}  // namespace vorn::records
