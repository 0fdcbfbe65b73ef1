/*
 * Parses the checksum list of a release into a map from file name to hash, refusing the whole text
 * at the first broken rule. read_release_sums walks the lines and passes each name to
 * is_checksum_name. Letter case is folded by the ASCII helpers here, so the outcome does not
 * depend on the locale.
 */
#include "desktop_release/checksums.hpp"

#include <array>
#include <unordered_set>

#include "records/forms.hpp"

namespace vorn::desktop_release {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_device_stem(std::string_view name) {
  std::string stem;
  // Without a dot, find gives npos and substr takes the whole name. "aux.tar.gz" has the stem
  // "AUX" and is refused; "auxiliary" passes.
  for (char c : name.substr(0, name.find('.'))) stem += ascii_upper(c);
  constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (const auto device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

bool is_checksum_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxChecksumName) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) return false;
  return !is_device_stem(name);
}

std::optional<ReleaseSums> read_release_sums(std::string_view sums) {
  if (sums.empty() || sums.back() != '\n' || sums.find('\r') != std::string_view::npos) return std::nullopt;
  const auto text = sums.substr(0, sums.size() - 1);
  ReleaseSums recorded;
  std::unordered_set<std::string> folded;
  // The bound includes text.size() so that an empty last line is still visited: a text ending in
  // two line feeds leaves one, which has no gap and is refused.
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    start = end + 1;

    // The first double space splits the line; a third space would start the name and fail its
    // character check.
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) return std::nullopt;
    const auto hash = line.substr(0, gap);
    const auto name = line.substr(gap + 2);
    if (!records::is_sha256_text(hash) || !is_checksum_name(name)) return std::nullopt;
    std::string lower;
    for (char c : name) lower += ascii_lower(c);
    // Only the folded copy is compared, so "App.zip" and "app.zip" collide while the map keeps the
    // written name.
    if (!folded.insert(std::move(lower)).second) return std::nullopt;
    recorded.emplace(std::string(name), std::string(hash));
  }
  if (!recorded.contains("release.json")) return std::nullopt;
  return recorded;
}

}  // namespace vorn::desktop_release
