#include "records/paths.hpp"

#include <algorithm>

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

namespace {

constexpr bool is_any_separator(char c) { return c == '\\' || c == '/'; }

// The text of `path` from `at` up to the next separator (or the end).
std::string_view component_at(std::string_view path, std::size_t at, bool verbatim) {
  std::size_t end = at;
  while (end < path.size() && !(path[end] == '\\' || (!verbatim && path[end] == '/'))) ++end;
  return path.substr(at, end - at);
}

// Fills the prefix fields; the prefix's text is where the rest of the path begins.
void read_windows_prefix(std::string_view path, PathComponents& out) {
  const auto set = [&](PathPrefix kind, std::size_t length, std::string_view first, std::string_view second) {
    out.prefix = kind;
    out.prefix_text = path.substr(0, length);
    out.prefix_first = first;
    out.prefix_second = second;
  };
  if (path.size() >= 2 && is_any_separator(path[0]) && is_any_separator(path[1])) {
    if (path.starts_with("\\\\?\\")) {
      const std::string_view rest = path.substr(4);
      if (rest.starts_with("UNC\\")) {
        const auto server = component_at(path, 8, true);
        const std::size_t share_at = std::min(path.size(), 8 + server.size() + 1);
        const auto share = component_at(path, share_at, true);
        set(PathPrefix::verbatim_unc, share_at + share.size(), server, share);
      } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
                 (rest.size() == 2 || rest[2] == '\\')) {
        set(PathPrefix::verbatim_disk, 6, rest.substr(0, 1), {});
      } else {
        const auto name = component_at(path, 4, true);
        set(PathPrefix::verbatim, 4 + name.size(), name, {});
      }
    } else if (path.size() >= 4 && path[2] == '.' && is_any_separator(path[3])) {
      const auto name = component_at(path, 4, false);
      set(PathPrefix::device, 4 + name.size(), name, {});
    } else {
      const auto server = component_at(path, 2, false);
      const std::size_t share_at = 2 + server.size() + 1;
      if (server.empty() || share_at > path.size()) return;
      const auto share = component_at(path, share_at, false);
      if (!share.empty()) set(PathPrefix::unc, share_at + share.size(), server, share);
    }
  } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    set(PathPrefix::disk, 2, path.substr(0, 1), {});
  }
}

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_prefix(const PathComponents& a, const PathComponents& b) {
  if (a.prefix != b.prefix) return false;
  if (a.prefix == PathPrefix::disk || a.prefix == PathPrefix::verbatim_disk) {
    return ascii_upper(a.prefix_first[0]) == ascii_upper(b.prefix_first[0]);
  }
  return a.prefix_first == b.prefix_first && a.prefix_second == b.prefix_second;
}

}  // namespace

PathComponents path_components(std::string_view path, PathStyle style) {
  PathComponents out;
  bool verbatim = false;
  if (style == PathStyle::windows) {
    read_windows_prefix(path, out);
    verbatim = out.prefix == PathPrefix::verbatim || out.prefix == PathPrefix::verbatim_unc ||
               out.prefix == PathPrefix::verbatim_disk;
  }
  const auto is_separator = [&](char c) {
    if (style == PathStyle::posix) return c == '/';
    return c == '\\' || (c == '/' && !verbatim);
  };
  const std::string_view rest = path.substr(out.prefix_text.size());
  out.separator_after_prefix = !rest.empty() && is_separator(rest[0]);
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view name = rest.substr(at, end - at);
    const bool leading_dot = at == 0 && !out.has_root();
    if (!name.empty() && (name != "." || verbatim || leading_dot)) out.names.push_back(name);
    at = end + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b, PathStyle style) {
  if (a == b) return true;
  const PathComponents x = path_components(a, style);
  const PathComponents y = path_components(b, style);
  return same_prefix(x, y) && x.has_root() == y.has_root() && x.names == y.names;
}

}  // namespace vorn::records
