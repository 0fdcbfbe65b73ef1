// The main window's rules: minimum size lookup, the fit into the work area, the
// restore after a resize below the minimum, colour parsing, themes and chrome.

#include <gtest/gtest.h>

#include "window/policy.hpp"

namespace vorn::desktop::window {
namespace {

using fw::Monitor;
using fw::PhysicalPosition;
using fw::PhysicalSize;

// An empty optional means that dimension has no minimum.
fw::WindowConfig window(std::string label, std::optional<double> min_w, std::optional<double> min_h) {
  fw::WindowConfig w;
  w.label = std::move(label);
  w.min_width = min_w;
  w.min_height = min_h;
  return w;
}

// The label must match exactly: "Main" finds nothing. An unknown label and an empty list both give
// a MinSize with neither dimension set, and an entry with only a height keeps its width unset.
TEST(WindowMinSize, looks_entries_up_by_label) {
  const std::vector<fw::WindowConfig> windows = {window("main", 1200, 720), window("other", std::nullopt, 300)};
  EXPECT_EQ(window_min_size(windows, "main"), (MinSize{1200, 720}));
  EXPECT_EQ(window_min_size(windows, "other"), (MinSize{std::nullopt, 300}));
  EXPECT_EQ(window_min_size(windows, "Main"), MinSize{});
  EXPECT_EQ(window_min_size({}, "main"), MinSize{});
}

// A window on one monitor: work area at (wx, wy) of ww x wh physical pixels at
// scale s, inner size, frame and position.
FitFacts facts(std::int64_t wx, std::int64_t wy, std::int64_t ww, std::int64_t wh, double s, PhysicalSize inner,
               PhysicalSize frame, PhysicalPosition pos) {
  FitFacts f;
  f.monitor = Monitor{{wx, wy}, {ww, wh}, s};
  f.inner = inner;
  // The frame argument is the total that decorations add per dimension, both sides together, so
  // {16, 39} turns 1440x900 into an outer 1456x939.
  f.outer = PhysicalSize{inner.width + frame.width, inner.height + frame.height};
  f.position = pos;
  return f;
}

// The frame is taken off the work area first: 1280x720 less 16x39 leaves 1264x681, so the width
// shrinks to 1264 and the minimum height drops from 720 to 681. Sizes are planned in logical
// pixels, positions in physical ones.
TEST(PlanFit, shrinks_and_moves_into_the_work_area) {
  // An unset size or position means that part of the window is left alone, and the message is
  // empty when the size does not change. A minimum missing from the input is expected as 0.
  struct Case {
    const char* name;
    FitFacts facts;
    MinSize min;
    LogicalSize expected_min;
    std::optional<LogicalSize> size;
    std::optional<PhysicalPosition> position;
    std::string message;
  };
  // Moves put the window against the edge it crossed: 1920 - 1440 = 480 on the right. In the last
  // row the minimum width 3841 at scale 0.5 is 1920.5 physical pixels, which rounds to 1921 and
  // fills the work area, so x becomes 0; rounding to 1920 would give x = 1.
  const Case cases[] = {
      {"small screen lowers the minimum and the size",
       facts(0, 0, 1280, 720, 1.0, {1440, 900}, {16, 39}, {0, 0}), {1200, 720}, {1200, 681},
       LogicalSize{1264, 681}, std::nullopt,
       "window 1440x900 does not fit the work area (1280x720 physical at 1); using 1264x681"},
      {"fits: only the minimum is set",
       facts(0, 0, 1920, 1080, 1.0, {1440, 900}, {0, 0}, {240, 90}), {1200, 720}, {1200, 720}, std::nullopt,
       std::nullopt, ""},
      {"beyond the right edge moves left to the edge",
       facts(0, 0, 1920, 1080, 1.0, {1440, 900}, {0, 0}, {700, 90}), {1200, 720}, {1200, 720}, std::nullopt,
       PhysicalPosition{480, 90}, ""},
      {"left of the work area moves to its left edge",
       facts(100, 30, 1820, 1050, 1.0, {1440, 900}, {0, 0}, {-50, 10}), {1200, 720}, {1200, 720}, std::nullopt,
       PhysicalPosition{100, 30}, ""},
      {"a shortfall of one pixel is left alone",
       facts(0, 0, 1441, 1080, 1.0, {1442, 900}, {0, 0}, {0, 0}), {}, {0, 0}, std::nullopt, std::nullopt, ""},
      {"a window below its minimum grows to it",
       facts(0, 0, 1920, 1080, 1.0, {800, 600}, {0, 0}, {0, 0}), {1200, 720}, {1200, 720}, LogicalSize{1200, 720},
       std::nullopt, "window 800x600 does not fit the work area (1920x1080 physical at 1); using 1200x720"},
      {"scale 2 works in logical pixels",
       facts(0, 0, 2560, 1440, 2.0, {2880, 1800}, {0, 0}, {0, 0}), {1200, 720}, {1200, 720},
       LogicalSize{1280, 720}, std::nullopt,
       "window 1440x900 does not fit the work area (2560x1440 physical at 2); using 1280x720"},
      {"scale 1.5 keeps the window inside by a pixel",
       facts(0, 0, 1921, 1081, 1.5, {1920, 900}, {0, 0}, {10, 10}), {}, {0, 0}, std::nullopt,
       PhysicalPosition{1, 10}, ""},
      {"the outer width rounds half away from zero",
       facts(0, 0, 1921, 1081, 0.5, {1000, 500}, {0, 0}, {5, 10}), {3841, std::nullopt}, {3841, 0},
       LogicalSize{3841, 1000}, PhysicalPosition{0, 10},
       "window 2000x1000 does not fit the work area (1921x1081 physical at 0.5); using 3841x1000"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure reported in this pass of the loop.
    SCOPED_TRACE(c.name);
    const auto plan = plan_fit(c.facts, c.min);
    // A plan is expected even when the window already fits, because the minimum still has to be
    // set. ASSERT also guards the dereferences that follow.
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->min, c.expected_min);
    EXPECT_EQ(plan->size, c.size);
    EXPECT_EQ(plan->position, c.position);
    EXPECT_EQ(plan->size_message, c.message);
  }
}

// Every row must give no plan at all, not a plan with empty fields.
TEST(PlanFit, changes_nothing_without_facts_or_in_special_states) {
  // These are the facts of the first row above, which do lead to a plan, so the one change made in
  // each case is the sole reason for having none.
  const auto base = facts(0, 0, 1280, 720, 1.0, {1440, 900}, {16, 39}, {0, 0});
  const MinSize min{1200, 720};
  std::vector<std::pair<const char*, FitFacts>> cases;
  // Each change works on a fresh copy of base, so cases do not build on each other. The parameter
  // is auto because every lambda has its own type.
  auto add = [&](const char* name, auto change) {
    FitFacts f = base;
    change(f);
    cases.emplace_back(name, f);
  };
  add("minimised", [](FitFacts& f) { f.minimized = true; });
  add("maximised", [](FitFacts& f) { f.maximized = true; });
  add("full screen", [](FitFacts& f) { f.fullscreen = true; });
  add("no monitor", [](FitFacts& f) { f.monitor.reset(); });
  add("no inner size", [](FitFacts& f) { f.inner.reset(); });
  add("no outer size", [](FitFacts& f) { f.outer.reset(); });
  add("no position", [](FitFacts& f) { f.position.reset(); });
  add("scale 0", [](FitFacts& f) { f.monitor->scale = 0; });
  add("empty work area", [](FitFacts& f) { f.monitor->work_size.width = 0; });
  // Against the inner width of 1440 this makes a frame of 1560, more than the 1280 available, so
  // no width is left for the content.
  add("frame wider than the work area", [](FitFacts& f) { f.outer->width = 3000; });
  for (const auto& [name, f] : cases) EXPECT_FALSE(plan_fit(f, min).has_value()) << name;
}

// Describes a window without a frame, its inner and outer sizes equal, that has just been resized
// to w x h physical pixels.
ResizeFacts resized(std::int64_t w, std::int64_t h, double s) {
  ResizeFacts f;
  f.size = {w, h};
  f.scale = s;
  // Large enough not to lower the 1200x720 minimum at the scales used: at scale 2 it is still
  // 1920x1080 logical.
  f.current_monitor = Monitor{{0, 0}, {3840, 2160}, s};
  f.inner = PhysicalSize{w, h};
  f.outer = PhysicalSize{w, h};
  return f;
}

// Dimensions are judged separately: one that fell short goes back to its minimum, the other keeps
// its current size, as 1000x800 becomes 1200x800.
TEST(PlanResizeRestore, restores_each_dimension_that_fell_short) {
  struct Case {
    const char* name;
    ResizeFacts facts;
    MinSize min;
    std::optional<LogicalSize> target;
    std::string message;
  };
  // Smaller than the configured 1200x720, so the minimum in force becomes 1100x650 and the restore
  // aims there instead of past the screen.
  ResizeFacts small_monitor = resized(1000, 600, 1.0);
  small_monitor.current_monitor->work_size = {1100, 650};
  ResizeFacts no_monitor = resized(1000, 600, 1.0);
  no_monitor.current_monitor.reset();
  // 100x100 is far below the minimum, so only the minimised state can explain the absence of a
  // plan; the maximised and no-scale cases work the same way.
  ResizeFacts minimised = resized(100, 100, 1.0);
  minimised.minimized = true;
  ResizeFacts maximised = resized(100, 100, 1.0);
  maximised.maximized = true;
  ResizeFacts no_scale = resized(100, 100, 1.0);
  no_scale.scale.reset();
  // Sizes are divided by the scale before comparing: 1500x1500 at 1.5 is 1000x1000, so the width
  // goes to 1200 and the height stays 1000. A width of 1199 is one short and tolerated, 1198 is
  // two short and restored. A zero dimension gives no plan however far below the minimum it is.
  const Case cases[] = {
      {"both short", resized(1000, 600, 1.0), {1200, 720}, LogicalSize{1200, 720},
       "window resized below the minimum (1000x600 physical at 1); restoring 1200x720"},
      {"only the width short", resized(1000, 800, 1.0), {1200, 720}, LogicalSize{1200, 800},
       "window resized below the minimum (1000x800 physical at 1); restoring 1200x800"},
      {"a shortfall of one pixel is tolerated", resized(1199, 719, 1.0), {1200, 720}, std::nullopt, ""},
      {"just over one pixel restores", resized(1198, 720, 1.0), {1200, 720}, LogicalSize{1200, 720},
       "window resized below the minimum (1198x720 physical at 1); restoring 1200x720"},
      {"scale 2", resized(2000, 1000, 2.0), {1200, 720}, LogicalSize{1200, 720},
       "window resized below the minimum (2000x1000 physical at 2); restoring 1200x720"},
      {"scale 1.5 keeps fractions", resized(1500, 1500, 1.5), {1200, 720}, LogicalSize{1200, 1000},
       "window resized below the minimum (1500x1500 physical at 1.5); restoring 1200x1000"},
      {"the minimum lowered to a small monitor", small_monitor, {1200, 720}, LogicalSize{1100, 650},
       "window resized below the minimum (1000x600 physical at 1); restoring 1100x650"},
      {"without a monitor the configured minimum holds", no_monitor, {1200, 720}, LogicalSize{1200, 720},
       "window resized below the minimum (1000x600 physical at 1); restoring 1200x720"},
      {"no minimum configured", resized(100, 100, 1.0), {}, std::nullopt, ""},
      {"only a height minimum", resized(100, 100, 1.0), {std::nullopt, 300}, LogicalSize{100, 300},
       "window resized below the minimum (100x100 physical at 1); restoring 100x300"},
      {"minimised", minimised, {1200, 720}, std::nullopt, ""},
      {"maximised", maximised, {1200, 720}, std::nullopt, ""},
      {"no scale", no_scale, {1200, 720}, std::nullopt, ""},
      {"zero width", resized(0, 100, 1.0), {1200, 720}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_resize_restore(c.facts, c.min);
    // Settles whether a plan should exist, which makes reading the target below valid.
    ASSERT_EQ(plan.has_value(), c.target.has_value());
    // Rows that expect no plan end here, so their empty message is not compared.
    if (!plan) continue;
    EXPECT_EQ(plan->size, *c.target);
    EXPECT_EQ(plan->message, c.message);
  }
}

// Outer white space is trimmed first, then leading # signs, and exactly six hex digits of either
// case must remain. That order is why "##102030" passes while "# 102030", with its space after the
// sign, does not.
TEST(ParseColour, accepts_only_six_hex_digits) {
  struct Case {
    std::string_view text;
    std::optional<Rgb> colour;
  };
  const Case cases[] = {
      {"#1E90ff", Rgb{30, 144, 255}},
      {"  1e90ff \t", Rgb{30, 144, 255}},
      {"\xE3\x80\x80#1e90ff\xC2\xA0", Rgb{30, 144, 255}},  // ideographic space, no-break space
      {"##102030", Rgb{16, 32, 48}},
      {"#000000", Rgb{0, 0, 0}},
      {"#12345", std::nullopt},
      {"#12345678", std::nullopt},
      {"#12g456", std::nullopt},
      {"", std::nullopt},
      {"#fff", std::nullopt},
      {"red", std::nullopt},
      {"rgb(1,2,3)", std::nullopt},
      {"# 102030", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_colour(c.text);
    if (c.colour) {
      // Stops before the dereference below if parsing failed.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.colour) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), "expected #rrggbb, got " + std::string(c.text));
    }
  }
}

// Red stays in the low byte, green moves up 8 bits and blue 16, so 10 20 30 reads as 302010. White
// must differ from kDefaultColour, or a request for white would look like a request for the
// default.
TEST(Colorref, puts_red_in_the_lowest_byte) {
  EXPECT_EQ(colorref(Rgb{0x10, 0x20, 0x30}), 0x00302010u);
  EXPECT_EQ(colorref(Rgb{255, 255, 255}), 0x00FFFFFFu);
  EXPECT_NE(colorref(Rgb{255, 255, 255}), kDefaultColour);
}

// The attribute is printed in decimal, the code in lower-case hex padded with zeros: 0x1A becomes
// 0x0000001a.
TEST(ChromeFailure, names_the_attribute_and_an_eight_digit_code) {
  EXPECT_EQ(chrome_failure_message(kCaptionColourAttribute, kChromeFailureCode),
            "DwmSetWindowAttribute(35) failed: 0x80004005");
  EXPECT_EQ(chrome_failure_message(kBorderColourAttribute, 0x1A), "DwmSetWindowAttribute(34) failed: 0x0000001a");
}

// The argument is trimmed and lower-cased before the check, and the error quotes that form: "
// Sepia\n" is reported as sepia. An empty argument leaves two spaces in a row in the message.
TEST(ThemeArgument, accepts_dark_and_light_in_any_case) {
  EXPECT_TRUE(check_theme_argument(" Dark ").has_value());
  EXPECT_TRUE(check_theme_argument("LIGHT").has_value());
  EXPECT_EQ(check_theme_argument("system").error(), "unknown theme system (expected \"dark\" or \"light\")");
  EXPECT_EQ(check_theme_argument(" Sepia\n").error(), "unknown theme sepia (expected \"dark\" or \"light\")");
  EXPECT_EQ(check_theme_argument("").error(), "unknown theme  (expected \"dark\" or \"light\")");
}

// "system" is valid here as a saved setting, although the check above refuses it as an argument.
TEST(WindowTheme, maps_the_setting) {
  EXPECT_EQ(window_theme_for("dark"), fw::WindowTheme::dark);
  EXPECT_EQ(window_theme_for("light"), fw::WindowTheme::light);
  EXPECT_EQ(window_theme_for("system"), fw::WindowTheme::system);
}

// Each colour has three outcomes: a parsed colour, a reset to the system default, or an unset
// optional when the text is not a colour.
TEST(DecideChrome, resets_parses_and_keeps) {
  // Requires a value to be present, so an unset optional does not count as a reset.
  auto is_default = [](const std::optional<fw::ChromeColour>& c) { return c && c->system_default; };
  auto is_rgb = [](const std::optional<fw::ChromeColour>& c, int r, int g, int b) {
    return c && !c->system_default && c->red == r && c->green == g && c->blue == b;
  };
  {
    SCOPED_TRACE("chrome absent or null resets both");
    const auto d = decide_chrome(std::nullopt);
    EXPECT_TRUE(is_default(d.caption));
    EXPECT_TRUE(is_default(d.border));
    EXPECT_TRUE(d.warnings.empty());
  }
  {
    SCOPED_TRACE("caption red, border not a colour");
    const auto d = decide_chrome(ChromeColors{"#ff0000", "nope"});
    EXPECT_TRUE(is_rgb(d.caption, 255, 0, 0));
    // A colour that fails to parse is left unset with a warning and does not affect the caption,
    // which is still applied.
    EXPECT_FALSE(d.border.has_value());
    EXPECT_EQ(d.warnings, std::vector<std::string>{"window chrome colour ignored: expected #rrggbb, got nope"});
  }
  {
    SCOPED_TRACE("only caption: the border is reset");
    // An absent colour differs from a bad one: it asks for the system default instead of staying
    // unset.
    const auto d = decide_chrome(ChromeColors{"#102030", std::nullopt});
    EXPECT_TRUE(is_rgb(d.caption, 0x10, 0x20, 0x30));
    EXPECT_TRUE(is_default(d.border));
  }
}

// The input is UTF-8, so white space may span several bytes: E2 80 A8 is the line separator, E2 80
// 83 the em space and C2 A0 the no-break space. Text made only of white space becomes empty.
TEST(TrimWhiteSpace, trims_unicode_white_space_only) {
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8 x \xE2\x80\x83"), "x");
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  // C3 opens a two-byte sequence, so trimming from the end meets a lead byte with nothing after it
  // and must keep it.
  EXPECT_EQ(trim_white_space("x\xC3"), "x\xC3");                        // a cut sequence stays
}

}  // namespace
}  // namespace vorn::desktop::window
