#include <gtest/gtest.h>

#include "lib/commands_shell.hpp"

namespace vorn::desktop {
namespace {

TEST(ParseColour, reads_six_hex_digits_after_optional_hashes) {
  EXPECT_EQ(parse_colour("#1E90ff").value(), (Rgb{30, 144, 255}));
  EXPECT_EQ(parse_colour("  1e90ff\t").value(), (Rgb{30, 144, 255}));
  EXPECT_EQ(parse_colour("##102030").value(), (Rgb{16, 32, 48}));
  EXPECT_EQ(parse_colour("\xe2\x80\x83#000000 ").value(), (Rgb{0, 0, 0}));
  for (const char* bad : {"#12345", "#1234567", "#11223344", "#12345g", "", " ", "red", "rgb(1,2,3)", "#fff", "# 123456"}) {
    auto got = parse_colour(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), std::string("expected #rrggbb, got ") + bad);
  }
}

}  // namespace
}  // namespace vorn::desktop
