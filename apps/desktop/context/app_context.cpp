#include "context/app_context.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vorn/version.hpp>

namespace vorn::desktop::context {

namespace {

// --- the default window icon: a rounded indigo square with a white "V" -----------
// Drawn at compile time with 4 x 4 samples per pixel, in units of 1/8 pixel.

constexpr std::int64_t sq(std::int64_t v) { return v * v; }

constexpr bool in_rounded_square(std::int64_t x, std::int64_t y) {
  constexpr std::int64_t centre = 128, half = 112, radius = 56;
  const std::int64_t qx = std::max<std::int64_t>((x < centre ? centre - x : x - centre) - (half - radius), 0);
  const std::int64_t qy = std::max<std::int64_t>((y < centre ? centre - y : y - centre) - (half - radius), 0);
  return sq(qx) + sq(qy) <= sq(radius);
}

constexpr bool near_segment(std::int64_t px, std::int64_t py, std::int64_t ax, std::int64_t ay, std::int64_t bx,
                            std::int64_t by, std::int64_t half_width) {
  const std::int64_t abx = bx - ax, aby = by - ay, apx = px - ax, apy = py - ay;
  const std::int64_t len2 = sq(abx) + sq(aby);
  const std::int64_t t = apx * abx + apy * aby;
  if (t <= 0) return sq(apx) + sq(apy) <= sq(half_width);
  if (t >= len2) return sq(px - bx) + sq(py - by) <= sq(half_width);
  const std::int64_t cross = apx * aby - apy * abx;
  return sq(cross) <= sq(half_width) * len2;
}

constexpr bool in_letter(std::int64_t x, std::int64_t y) {
  return near_segment(x, y, 72, 76, 128, 188, 20) || near_segment(x, y, 184, 76, 128, 188, 20);
}

constexpr std::array<std::uint8_t, 32 * 32 * 4> draw_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  constexpr std::array<int, 3> back{79, 70, 229};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      int shape = 0, letter = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const std::int64_t X = 8 * x + 2 * sx + 1, Y = 8 * y + 2 * sy + 1;
          if (in_rounded_square(X, Y)) {
            ++shape;
            if (in_letter(X, Y)) ++letter;
          }
        }
      }
      const std::size_t i = static_cast<std::size_t>((y * 32 + x) * 4);
      for (int c = 0; c < 3; ++c) {
        // Colour over the covered samples: letter samples white, the rest indigo.
        const int value = shape == 0 ? 0 : (back[static_cast<std::size_t>(c)] * (shape - letter) + 255 * letter) / shape;
        px[i + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(value);
      }
      px[i + 3] = static_cast<std::uint8_t>(shape * 255 / 16);
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, 32 * 32 * 4> kIconPixels = draw_icon();

// --- semantic versions -------------------------------------------------------------

bool is_identifier_text(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
      continue;
    }
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

std::optional<std::uint64_t> version_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    if (!is_identifier_text(v.build_metadata)) return fail_msg("invalid build metadata in version");
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!is_identifier_text(v.pre_release)) return fail_msg("invalid pre-release in version");
    core = core.substr(0, dash);
  }
  const auto dot1 = core.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return fail_msg("version is not MAJOR.MINOR.PATCH");
  const auto major = version_number(core.substr(0, dot1));
  const auto minor = version_number(core.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = version_number(core.substr(dot2 + 1));
  if (!major || !minor || !patch) return fail_msg("version is not MAJOR.MINOR.PATCH");
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

IconImage default_window_icon() { return {32, 32, kIconPixels}; }

Result<void> build_app_context(AppContext& out, AssetStore assets) {
  AppConfig config = make_app_config();
  if (!boost::urls::parse_absolute_uri(config.build.dev_url)) {
    return fail_msg("the development URL does not parse: " + config.build.dev_url);
  }
  auto assets_copy = std::make_unique<AssetStore>(assets);

  AppPackageInfo package;
  package.name = std::string(kProductName);
  auto version = parse_semantic_version(vorn::kVersion);
  if (!version) return std::unexpected(std::move(version).error());
  package.version = std::move(*version);
  package.authors = "";
  package.description = "Vorn desktop: shell and window around the daemon vornd.";
  package.package_name = "vorn-desktop";

  out.config = std::move(config);
  out.assets = std::move(assets_copy);
  out.default_window_icon = default_window_icon();
  out.package_info = std::move(package);
  out.permissions = {allowed_commands(), denied_commands()};
  return {};
}

}  // namespace vorn::desktop::context
