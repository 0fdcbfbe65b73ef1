/*
 * Turns plain facts about a window into decisions, without touching a window or keeping any state
 * between calls. The fit and the restore both subtract the frame from the monitor's work area,
 * convert physical pixels to logical ones by dividing by the scale, and return no plan when facts
 * are absent or nothing is to be done. The text functions trim, parse and format the values that
 * the colour and theme rules and the log messages use.
 */
#include "window/policy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vorn::desktop::window {

namespace {

bool is_white_space(char32_t c) {
  // The ranges end at U+200A, so the zero width space U+200B is not trimmed.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at text[at] (length 1 to 4); a malformed
// byte decodes as itself with length 1, which is never white space above 0x7F.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  length = 1;
  if (b0 < 0x80) return b0;
  // The lead byte tells how many continuation bytes follow: 0xE3 announces two. A stray
  // continuation byte, or a sequence cut off by the end of the text, gives U+FFFD with length 1,
  // which is not white space.
  const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  if (extra == 0 || at + static_cast<std::size_t>(extra) >= text.size()) return 0xFFFD;
  // The mask keeps the lead byte's payload bits. For E3 80 80 it is 0x0F, which leaves 3, and two
  // shifts by six make that 0x3000, the ideographic space.
  char32_t c = b0 & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return c;
}

double dim(std::optional<double> value) { return value.value_or(0.0); }

// Clamping comes before the cast because converting a double outside the integer's range is
// undefined. A double holds both 32-bit limits exactly.
std::int64_t clamp_i32(double value) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(std::clamp(value, lo, hi));
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

// The result is a view into the argument and must not outlive its text.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // UTF-8 decodes only forwards, so this steps back over at most three continuation bytes to a
    // possible lead byte and decodes from there. The character is dropped only if its sequence
    // ends exactly at end; otherwise a malformed tail could be cut in the middle.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t length = 0;
    const char32_t c = decode(text, start, length);
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string no_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

MinSize window_min_size(std::span<const fw::WindowConfig> windows, std::string_view label) {
  // The first entry with the label wins; an unknown label gives no minimum at all.
  for (const auto& w : windows) {
    if (w.label == label) return MinSize{w.min_width, w.min_height};
  }
  return {};
}

std::optional<FitPlan> plan_fit(const FitFacts& facts, const MinSize& configured) {
  if (facts.minimized || facts.maximized || facts.fullscreen) return std::nullopt;
  if (!facts.monitor || !facts.inner || !facts.outer || !facts.position) return std::nullopt;
  const auto& work_origin = facts.monitor->work_origin;
  const auto& work = facts.monitor->work_size;
  const double s = facts.monitor->scale;
  // Held at zero, because an outer size reported smaller than the inner one would otherwise
  // enlarge the room available.
  const auto frame_w = std::max<std::int64_t>(0, facts.outer->width - facts.inner->width);
  const auto frame_h = std::max<std::int64_t>(0, facts.outer->height - facts.inner->height);
  // Written as a negation so that a NaN scale is refused as well, before the divisions below.
  if (!(s > 0) || work.width == 0 || work.height == 0) return std::nullopt;

  // Rounds down so that the size scaled back up still fits. A work area of 1920x1040 at scale 1.5
  // with a frame of 0x40 leaves 1280x666 logical pixels.
  const double max_w = std::floor(double(std::max<std::int64_t>(0, work.width - frame_w)) / s);
  const double max_h = std::floor(double(std::max<std::int64_t>(0, work.height - frame_h)) / s);
  if (max_w < 1 || max_h < 1) return std::nullopt;
  // A configured minimum larger than the work area shrinks to it: 900x700 becomes 900x666 in a
  // room of 1280x666. An unset minimum becomes 0.
  const double min_w = std::min(dim(configured.width), max_w);
  const double min_h = std::min(dim(configured.height), max_h);
  const double cur_w = double(facts.inner->width) / s;
  const double cur_h = double(facts.inner->height) / s;
  const double new_w = std::min(max_w, std::max(cur_w, min_w));
  const double new_h = std::min(max_h, std::max(cur_h, min_h));

  const double outer_w = double(frame_w) + std::round(s * new_w);
  const double outer_h = double(frame_h) + std::round(s * new_h);
  const double largest_x = double(work_origin.x + work.width) - outer_w;
  const double largest_y = double(work_origin.y + work.height) - outer_h;
  const auto& pos = *facts.position;
  // A window starting before the work area moves to its origin; one reaching past the far edge is
  // pulled back. With origin 0, width 1920 and an outer width of 1200, x = 900 becomes 720. Since
  // the size was fitted first, the largest position never lies before the origin.
  const double new_x = pos.x < work_origin.x ? double(work_origin.x) : std::min(double(pos.x), largest_x);
  const double new_y = pos.y < work_origin.y ? double(work_origin.y) : std::min(double(pos.y), largest_y);

  FitPlan plan;
  plan.min = {min_w, min_h};
  // Differences of up to one logical pixel count as rounding, so a window that already fits is not
  // resized. The position test below works the same way in physical pixels.
  if (std::abs(new_w - cur_w) > 1 || std::abs(new_h - cur_h) > 1) {
    plan.size = LogicalSize{new_w, new_h};
    plan.size_message = "window " + no_decimals(cur_w) + "x" + no_decimals(cur_h) + " does not fit the work area (" +
                        std::to_string(work.width) + "x" + std::to_string(work.height) + " physical at " +
                        shortest(s) + "); using " + no_decimals(new_w) + "x" + no_decimals(new_h);
  }
  const auto target_x = clamp_i32(std::round((new_x / s) * s));
  const auto target_y = clamp_i32(std::round((new_y / s) * s));
  if (std::abs(target_x - pos.x) > 1 || std::abs(target_y - pos.y) > 1) {
    plan.position = fw::PhysicalPosition{target_x, target_y};
  }
  return plan;
}

std::optional<RestorePlan> plan_resize_restore(const ResizeFacts& facts, const MinSize& configured) {
  if (facts.minimized || facts.maximized || !facts.scale) return std::nullopt;
  MinSize min = configured;
  // Without complete monitor facts the configured minimum applies unreduced.
  if (facts.current_monitor && facts.current_monitor->scale > 0 && facts.inner && facts.outer) {
    const double m = facts.current_monitor->scale;
    const auto& work = facts.current_monitor->work_size;
    const auto frame_w = std::max<std::int64_t>(0, facts.outer->width - facts.inner->width);
    const auto frame_h = std::max<std::int64_t>(0, facts.outer->height - facts.inner->height);
    const double fit_w = std::floor(double(std::max<std::int64_t>(0, work.width - frame_w)) / m);
    const double fit_h = std::floor(double(std::max<std::int64_t>(0, work.height - frame_h)) / m);
    // Limits the minimum to what the monitor can show, as the fit does. Otherwise a window fitted
    // to a small monitor would count as too small and be enlarged past the work area.
    if (min.width) min.width = std::min(*min.width, fit_w);
    if (min.height) min.height = std::min(*min.height, fit_h);
  }
  // The event's size is converted with the window's own scale, the work area above with the
  // monitor's.
  const double s = *facts.scale;
  if (facts.size.width == 0 || facts.size.height == 0 || !(s > 0)) return std::nullopt;
  const double new_w = double(facts.size.width) / s;
  const double new_h = double(facts.size.height) / s;
  // An unset minimum, or one reduced to 0, does not constrain its dimension.
  const bool constrained_w = min.width && *min.width > 0;
  const bool constrained_h = min.height && *min.height > 0;
  // With a minimum of 800 at scale 1.25, a width of 990 is 792 logical pixels and triggers a
  // restore, while 999 is 799.2 and stands.
  const bool short_w = constrained_w && *min.width - new_w > 1;
  const bool short_h = constrained_h && *min.height - new_h > 1;
  if (!short_w && !short_h) return std::nullopt;
  RestorePlan plan;
  // One short dimension is enough for a restore; the other keeps its new value unless that too is
  // below its minimum.
  plan.size.width = constrained_w ? std::max(new_w, *min.width) : new_w;
  plan.size.height = constrained_h ? std::max(new_h, *min.height) : new_h;
  plan.message = "window resized below the minimum (" + std::to_string(facts.size.width) + "x" +
                 std::to_string(facts.size.height) + " physical at " + shortest(s) + "); restoring " +
                 shortest(plan.size.width) + "x" + shortest(plan.size.height);
  return plan;
}

Result<Rgb, std::string> parse_colour(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  if (rest.size() == 6) {
    int digits[6];
    bool ok = true;
    // Stops at the first character that is not a hex digit; the array is read only after all six
    // have been filled. "#1d1e1d" gives 29, 30, 29.
    for (std::size_t i = 0; i < 6 && ok; ++i) {
      auto d = hex_digit(rest[i]);
      ok = d.has_value();
      if (ok) digits[i] = *d;
    }
    if (ok) {
      return Rgb{static_cast<std::uint8_t>(digits[0] * 16 + digits[1]),
                 static_cast<std::uint8_t>(digits[2] * 16 + digits[3]),
                 static_cast<std::uint8_t>(digits[4] * 16 + digits[5])};
    }
  }
  return std::unexpected("expected #rrggbb, got " + std::string(text));
}

std::uint32_t colorref(Rgb colour) {
  // Red 255, green 128, blue 0 gives 0x000080FF.
  return std::uint32_t{colour.red} | (std::uint32_t{colour.green} << 8) | (std::uint32_t{colour.blue} << 16);
}

fw::WindowTheme window_theme_for(std::string_view theme_setting) {
  if (theme_setting == "dark") return fw::WindowTheme::dark;
  if (theme_setting == "light") return fw::WindowTheme::light;
  // The comparison is exact, so any other text, "Dark" included, means system.
  return fw::WindowTheme::system;
}

std::optional<Rgb> theme_background(fw::WindowTheme theme) {
  switch (theme) {
    case fw::WindowTheme::dark:
      return Rgb{29, 30, 29};  // oklch(23.5% .003 155)
    case fw::WindowTheme::light:
      return Rgb{255, 255, 255};  // oklch(100% 0 0)
    case fw::WindowTheme::system:
      break;
  }
  return std::nullopt;
}

Result<void, std::string> check_theme_argument(std::string_view theme) {
  std::string lowered(trim_white_space(theme));
  // Only ASCII letters change, so the bytes of multi-byte characters pass through intact. The
  // error shows this trimmed, lower-cased form.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "dark" || lowered == "light") return {};
  return std::unexpected("unknown theme " + lowered + " (expected \"dark\" or \"light\")");
}

ChromeDecision decide_chrome(const std::optional<ChromeColors>& chrome) {
  ChromeDecision decision;
  const fw::ChromeColour system_default{};
  if (!chrome) {
    decision.caption = system_default;
    decision.border = system_default;
    return decision;
  }
  // A member has three outcomes: absent resets to the default colour, a readable colour is set,
  // and an unreadable one adds a warning and returns none, which leaves the current colour in
  // place.
  auto decide = [&](const std::optional<std::string>& member) -> std::optional<fw::ChromeColour> {
    if (!member) return system_default;
    auto parsed = parse_colour(*member);
    if (!parsed) {
      decision.warnings.push_back("window chrome colour ignored: " + parsed.error());
      return std::nullopt;
    }
    return fw::ChromeColour{false, parsed->red, parsed->green, parsed->blue};
  };
  decision.caption = decide(chrome->caption);
  decision.border = decide(chrome->border);
  return decision;
}

std::string chrome_failure_message(std::uint32_t attribute, std::uint32_t code) {
  // Room for eight digits and the terminator. Attribute 35 with code 0x80004005 ends in "(35)
  // failed: 0x80004005".
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(code));
  return "DwmSetWindowAttribute(" + std::to_string(attribute) + ") failed: 0x" + hex;
}

}  // namespace vorn::desktop::window
