/*
 * Turns unit text into section, key and value triples in one pass over its lines, carrying the
 * last header seen as the section of each setting below it. One malformed line discards the whole
 * result.
 */
#include "service/unit_file.hpp"

namespace vorn::service {
namespace {

// The carriage return makes lines ending in CRLF parse like plain ones.
constexpr std::string_view kBlank = " \t\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::optional<std::vector<UnitSetting>> parse_unit_settings(std::string_view text) {
  std::vector<UnitSetting> settings;
  std::optional<std::string> section;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Tested after comments are skipped and blanks trimmed, so a comment may end in a backslash.
    if (line.back() == '\\') return std::nullopt;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return std::nullopt;
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const auto eq = line.find('=');
    if (!section || eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    // Only the first equals sign splits: "A=b=c" gives key "A", value "b=c".
    settings.push_back({*section, std::string(key), std::string(trim(line.substr(eq + 1)))});
  }
  return settings;
}

}  // namespace vorn::service
