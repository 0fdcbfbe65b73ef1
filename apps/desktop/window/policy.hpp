#pragma once

// The main window's rules as pure functions: its minimum size, the fit into the
// monitor's work area, the restore after a resize below the minimum, the theme
// and the caption and border colours.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"

namespace vorn::desktop::window {

// The configured minimum of a window in logical pixels; none means no minimum.
struct MinSize {
  std::optional<double> width;
  std::optional<double> height;
  friend bool operator==(const MinSize&, const MinSize&) = default;
};

// Looked up by label in the configuration's window list.
[[nodiscard]] MinSize window_min_size(std::span<const fw::WindowConfig> windows, std::string_view label);

// What the fit needs to know of the window; a query that failed is absent (or
// false, for the three states).
struct FitFacts {
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<fw::Monitor> monitor;  // the current monitor, else the primary one
  std::optional<fw::PhysicalSize> inner;
  std::optional<fw::PhysicalSize> outer;
  std::optional<fw::PhysicalPosition> position;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// The changes of one fit, in the order they are made: the minimum always, the
// size when it changes by more than a pixel (with its log line), the position
// when it moves by more than a pixel.
struct FitPlan {
  LogicalSize min;
  std::optional<LogicalSize> size;
  std::string size_message;
  std::optional<fw::PhysicalPosition> position;
};

// nullopt: change nothing.
[[nodiscard]] std::optional<FitPlan> plan_fit(const FitFacts& facts, const MinSize& configured);

struct ResizeFacts {
  fw::PhysicalSize size;  // the new inner size the event reports
  bool minimized = false;
  bool maximized = false;
  std::optional<double> scale;
  std::optional<fw::Monitor> current_monitor;  // never the primary one here
  std::optional<fw::PhysicalSize> inner;
  std::optional<fw::PhysicalSize> outer;
};

struct RestorePlan {
  LogicalSize size;
  std::string message;
};

// nullopt: the resize stands.
[[nodiscard]] std::optional<RestorePlan> plan_resize_restore(const ResizeFacts& facts, const MinSize& configured);

using Rgb = fw::Rgb;

// "#rrggbb" after trimming white space and any leading "#"; the error names the
// text exactly as received.
[[nodiscard]] Result<Rgb, std::string> parse_colour(std::string_view text);

// The colour as a 32-bit COLORREF: red in the lowest byte, then green and blue.
[[nodiscard]] std::uint32_t colorref(Rgb colour);
inline constexpr std::uint32_t kDefaultColour = 0xFFFFFFFF;

// The theme setting ("dark", "light", "system") as the window's theme.
[[nodiscard]] fw::WindowTheme window_theme_for(std::string_view theme_setting);

// The page's background (--bg) of a fixed theme in sRGB, for the window to show
// before the page's first frame; none for system, whose theme only the page resolves.
[[nodiscard]] std::optional<Rgb> theme_background(fw::WindowTheme theme);

// The theme argument of set_window_theme: dark or light after trimming and ASCII
// lower-casing.
[[nodiscard]] Result<void, std::string> check_theme_argument(std::string_view theme);

// The chrome argument as the dispatcher read it: each member absent or null is
// none. The whole argument absent or null is nullopt.
struct ChromeColors {
  std::optional<std::string> caption;
  std::optional<std::string> border;
};

// For each attribute: the colour to set (the default colour included), or none to
// keep the current one; plus the warnings to log.
struct ChromeDecision {
  std::optional<fw::ChromeColour> caption;
  std::optional<fw::ChromeColour> border;
  std::vector<std::string> warnings;
};

[[nodiscard]] ChromeDecision decide_chrome(const std::optional<ChromeColors>& chrome);

// The window-manager attributes of the two chrome colours, and the code a failed
// change reports: the frame's style gives no result code of its own, so a failure
// counts as the generic one (E_FAIL).
inline constexpr std::uint32_t kCaptionColourAttribute = 35;
inline constexpr std::uint32_t kBorderColourAttribute = 34;
inline constexpr std::uint32_t kChromeFailureCode = 0x80004005;

// "DwmSetWindowAttribute(<attribute>) failed: 0x" and the code in eight lower-case
// hexadecimal digits.
[[nodiscard]] std::string chrome_failure_message(std::uint32_t attribute, std::uint32_t code);

// Text helpers shared with the log lines.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);  // Unicode White_Space
[[nodiscard]] std::string shortest(double value);                        // shortest round-trip form
[[nodiscard]] std::string no_decimals(double value);

}  // namespace vorn::desktop::window
