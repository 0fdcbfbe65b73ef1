/*
 * Splits a path into prefix, root and names for a given style, and builds comparison, joining and
 * a strict check on that split. Nothing is looked up on disk and ".." is never resolved.
 * path_components is the base: same_path compares two splits and so forgives spelling differences,
 * while parse_binding_path joins the split again and accepts only a path that comes back
 * unchanged.
 */
#include "records/path_equality.hpp"

#include <algorithm>

namespace vorn::records {
namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_any_separator(char c) { return c == '\\' || c == '/'; }
// Changes ASCII letters only, which is enough for drive letters, its one use here.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

bool is_verbatim(PathPrefix prefix) {
  return prefix == PathPrefix::verbatim || prefix == PathPrefix::verbatim_disk || prefix == PathPrefix::verbatim_unc;
}

// The text of `path` from `at` up to the next separator (or the end).
std::string_view component_at(std::string_view path, std::size_t at, bool verbatim) {
  // In a verbatim path "/" is an ordinary character, so "a/b\c" gives "a/b" there and "a"
  // elsewhere.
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
    // Only backslashes open a verbatim path, so "//?/C:/x" falls through to the last branch and
    // reads as server "?" with share "C:".
    if (path.starts_with("\\\\?\\")) {
      const std::string_view rest = path.substr(4);
      if (rest.starts_with("UNC\\")) {
        const auto server = component_at(path, 8, true);
        // The limit keeps substr in range when no share follows: "\\?\UNC\srv" has 11 bytes, 8 + 3
        // + 1 would be 12, and the share comes out empty.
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
      // For "\\srv\share\x" the share starts at 6 and the prefix is the first 11 bytes. With no
      // server or no share nothing is set, and the text is split as ordinary names.
      const std::size_t share_at = 2 + server.size() + 1;
      if (server.empty() || share_at > path.size()) return;
      const auto share = component_at(path, share_at, false);
      if (!share.empty()) set(PathPrefix::unc, share_at + share.size(), server, share);
    }
  } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    set(PathPrefix::disk, 2, path.substr(0, 1), {});
  }
}

// Only drive letters ignore case; server, share and device names must match byte for byte.
// Different kinds never match, so "C:" and "\\?\C:" are not the same.
bool same_prefix(const PathComponents& a, const PathComponents& b) {
  if (a.prefix != b.prefix) return false;
  if (a.prefix == PathPrefix::disk || a.prefix == PathPrefix::verbatim_disk) {
    return ascii_upper(a.prefix_first[0]) == ascii_upper(b.prefix_first[0]);
  }
  return a.prefix_first == b.prefix_first && a.prefix_second == b.prefix_second;
}

bool is_absolute(const PathComponents& parts, PathStyle style) {
  // "C:\a" is absolute but "C:a" is not, because no separator follows the drive.
  if (style == PathStyle::posix || parts.prefix == PathPrefix::disk) return parts.separator_after_prefix;
  switch (parts.prefix) {
    case PathPrefix::none: return false;
    case PathPrefix::disk:
    case PathPrefix::verbatim_disk: return true;
    case PathPrefix::unc:
    // A verbatim UNC prefix may have been read with an empty server or share, so both are checked
    // here.
    case PathPrefix::verbatim_unc: return !parts.prefix_first.empty() && !parts.prefix_second.empty();
    case PathPrefix::verbatim:
    case PathPrefix::device: return !parts.prefix_first.empty();
  }
  return false;
}

}  // namespace

PathComponents path_components(std::string_view path, PathStyle style) {
  PathComponents out;
  bool verbatim = false;
  if (style == PathStyle::windows) {
    read_windows_prefix(path, out);
    verbatim = is_verbatim(out.prefix);
  }
  const auto is_separator = [&](char c) {
    if (style == PathStyle::posix) return c == '/';
    return c == '\\' || (c == '/' && !verbatim);
  };
  const std::string_view rest = path.substr(out.prefix_text.size());
  out.separator_after_prefix = !rest.empty() && is_separator(rest[0]);
  // The last round may start at the very end and gives an empty name, which is dropped. So
  // "/a//b/" yields just "a" and "b".
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view name = rest.substr(at, end - at);
    // A "." is kept at the start of a path without a root, so "./a" differs from "a", while
    // "a/./b" equals "a/b". Verbatim paths keep every ".".
    const bool leading_dot = at == 0 && !out.has_root();
    if (!name.empty() && (name != "." || verbatim || leading_dot)) out.names.push_back(name);
    at = end + 1;
  }
  return out;
}

// Joins the first count names, so count must not exceed the number of names. The prefix is copied
// as written, and a separator follows it only if the path had one there: "C:a" does not become
// "C:\a".
std::string join_components(const PathComponents& parts, std::size_t count, PathStyle style) {
  std::string out(parts.prefix_text);
  if (parts.separator_after_prefix) out += separator(style);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator(style);
    out += parts.names[i];
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b, PathStyle style) {
  if (a == b) return true;
  const PathComponents x = path_components(a, style);
  const PathComponents y = path_components(b, style);
  // In Windows style "C:\a" and "c:/a/" are the same, but "C:\A" is not, since names are compared
  // with case.
  return same_prefix(x, y) && x.has_root() == y.has_root() && x.names == y.names;
}

bool parse_binding_path(std::string_view path, PathStyle style) {
  if (path.empty() || path.size() > kBindingPathLimit || path.find('\0') != std::string_view::npos) return false;
  const PathComponents parts = path_components(path, style);
  if (!is_absolute(parts, style)) return false;
  // Outside a verbatim path "/" separates, and the canonical separator is "\".
  if (style == PathStyle::windows && !is_verbatim(parts.prefix) && path.find('/') != std::string_view::npos) {
    // The final comparison would not notice a "/" inside the prefix, as in "//srv/share\a",
    // because join_components copies the prefix unchanged.
    return false;
  }
  // A ".." survives the split and would join back to the same text, so it has to be refused by
  // name; so does "." in a verbatim path.
  if (std::ranges::any_of(parts.names, [](std::string_view name) { return name == "." || name == ".."; })) {
    return false;
  }
  // Refuses what the split dropped: "/a/", "/a//b" and "/a/./b" all come back shorter. The bare
  // root "/" comes back equal and passes.
  return join_components(parts, parts.names.size(), style) == path;
}

}  // namespace vorn::sdk
