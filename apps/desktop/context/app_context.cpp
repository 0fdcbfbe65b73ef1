/*
 * Assembles the application context from the configuration, the asset store, the icon, the package
 * data and the command lists. The pieces that can fail, the development URL and the version, are
 * checked while everything is still in locals. The version parser works by cutting suffixes off
 * the text and then splitting what remains at its dots.
 */
#include "context/app_context.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vorn/version.hpp>

namespace vorn::desktop::context {

namespace {

// --- semantic versions -------------------------------------------------------------

bool is_identifier_text(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed by the same test as a dot. Empty
  // parts are refused, as in "rc..1" or "rc.".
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
  // from_chars stops at the first non-digit and reports overflow, so "1x" and values beyond 64
  // bits both fail here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut first because it may itself hold a hyphen, as in "1.2.3+a-b".
  // "1.2.3-rc.1+7" gives "7", then "rc.1", then "1.2.3".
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

IconImage default_window_icon() {
  for (const IconImage& image : app_icon_images()) {
    // The first image of this width is taken; if there is none, the caller gets a default
    // IconImage.
    if (image.width == 32) return image;
  }
  return {};
}

Result<void> build_app_context(AppContext& out, AssetStore assets) {
  AppConfig config = make_app_config();
  if (!boost::urls::parse_absolute_uri(config.build.dev_url)) {
    return fail_msg("the development URL does not parse: " + config.build.dev_url);
  }
  // Held by pointer, the store keeps its address when the context is moved.
  auto assets_copy = std::make_unique<AssetStore>(assets);

  AppPackageInfo package;
  package.name = std::string(kProductName);
  auto version = parse_semantic_version(vorn::kVersion);
  if (!version) return std::unexpected(std::move(version).error());
  package.version = std::move(*version);
  package.authors = "";
  package.description = "Vorn desktop: shell and window around the daemon vornd.";
  package.package_name = "vorn-desktop";

  // Nothing before this point writes to out, so a failed build leaves it unchanged.
  out.config = std::move(config);
  out.assets = std::move(assets_copy);
  out.default_window_icon = default_window_icon();
  out.package_info = std::move(package);
  out.permissions = {allowed_commands(), denied_commands()};
  return {};
}

}  // namespace vorn::desktop::context
