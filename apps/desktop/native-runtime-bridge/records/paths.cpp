#include "records/paths.hpp"

#include "records/forms.hpp"

namespace vorn::records {
namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Checks the components of `rest`, the text after the root separator, split at
// `separator`. Every component must be non-empty (so no doubled or trailing
// separator), not "." or "..", and free of `forbidden`.
bool components_are_plain(std::string_view rest, char separator, std::string_view forbidden) {
  if (rest.empty()) return false;  // a bare root names no component
  std::size_t start = 0;
  while (true) {
    const auto end = rest.find(separator, start);
    const auto part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.find_first_of(forbidden) != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_windows_drive_path(std::string_view path) {
  std::string_view rest;
  if (path.starts_with("\\\\?\\")) {
    // Verbatim form: the drive follows the marker; a "\\?\UNC\" share has no drive.
    path.remove_prefix(4);
  }
  if (path.size() < 3 || !is_ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\') return false;
  rest = path.substr(3);
  // "/" inside a component would be a separator in the plain form (so the text would
  // not be canonical) and a literal in the verbatim form, where no file may carry it.
  return components_are_plain(rest, '\\', std::string_view("/\0", 2));
}

bool is_posix_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (!is_valid_utf8(path)) return false;
  return components_are_plain(path.substr(1), '/', std::string_view("\0", 1));
}

}  // namespace

bool is_canonical_absolute_path(std::string_view path, PathStyle style) {
  return style == PathStyle::windows ? is_windows_drive_path(path) : is_posix_path(path);
}

std::string_view last_path_component(std::string_view path, PathStyle style) {
  const auto at = path.rfind(style == PathStyle::windows ? '\\' : '/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace vorn::records
