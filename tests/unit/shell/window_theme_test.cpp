/*
 * Checks that a colour text parses into exact channel values or an error quoting it, and that a
 * theme command with an unknown theme ends before its window or colours matter.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../settings/capture_log.hpp"
#include "json/value.hpp"
#include "lib/commands_shell.hpp"
#include "settings/store.hpp"

namespace vorn::desktop {
namespace {

// Each digit pair is one channel: 1E is 30, 90 is 144 and ff is 255. White space around the text,
// U+2003 included, is cut and repeated hashes are dropped, but a space after the hash is an error.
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

TEST(SetWindowTheme, an_unknown_theme_fails_before_any_colour_is_read_or_logged) {
  CapturedLog log;
  auto store = settings::SettingsStore::load(std::filesystem::path("/nonexistent/settings.json"));
  CommandArgs args;
  args.add("theme", std::string(" System "));
  args.add("chrome", json::JsonObjectBuilder().put("caption", "nope").finish());
  // The theme check comes first: no window is touched, so none is needed.
  auto answer = encode_answer(set_window_theme(args, nullptr, *store));
  EXPECT_FALSE(answer.ok);
  // The theme is trimmed and lower-cased before it is compared and quoted, so " System " is
  // reported as system.
  EXPECT_EQ(answer.json, R"x("unknown theme system (expected \"dark\" or \"light\")")x");
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

}  // namespace
}  // namespace vorn::desktop
