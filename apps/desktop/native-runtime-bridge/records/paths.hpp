#pragma once

// The path rules of the registration record: manifest_path and home must be absolute,
// canonical paths of one file-system grammar. Both grammars are pure functions; the
// host's grammar is the one the registration code applies.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/constants.hpp"

namespace vorn::records {

enum class PathStyle { windows, posix };

inline constexpr PathStyle kHostPathStyle =
    platform::kRuntimeTarget == std::string_view("windows-x64") ? PathStyle::windows : PathStyle::posix;

// Windows: a drive prefix ("C:" or the verbatim "\\?\C:"), the root separator, at
// least one further component; every component a plain name (not "." or ".."); and
// canonical: the prefix, then each component after a single backslash, gives back
// the same bytes. So "/" separators, doubled or trailing separators, a bare drive
// root and share paths all fail.
//
// POSIX: "/", then at least one component; components joined by single "/" (no "//",
// no trailing "/"), none "." or "..", the whole text valid UTF-8.
//
// In both, a NUL byte fails: the operating system would cut the path there.
[[nodiscard]] bool is_canonical_absolute_path(std::string_view path, PathStyle style);

// The text after the last separator of a path that passed the rule above.
[[nodiscard]] std::string_view last_path_component(std::string_view path, PathStyle style);

// The components of a path text, as both grammars split it.
//
// Windows: an optional prefix, an optional root, then names. The prefix is a drive
// ("C:"), a verbatim drive ("\\?\C:"), a share ("\\server\share"), a verbatim share
// ("\\?\UNC\server\share"), another verbatim name ("\\?\name") or a device
// ("\\.\name"). "\" and "/" both separate, except in a verbatim path, where only
// "\" does. Every prefix but a plain drive implies a root.
//
// POSIX: no prefix; a leading "/" is the root; names are split at "/" only, so a
// backslash is part of a name.
//
// In both, repeated and trailing separators add no name; "." is dropped except as
// the first name of a relative path and inside a verbatim path; ".." is a name of
// its own, never resolved against its parent.
enum class PathPrefix : std::uint8_t { none, disk, verbatim_disk, unc, verbatim_unc, verbatim, device };

struct PathComponents {
  PathPrefix prefix = PathPrefix::none;
  std::string_view prefix_text;    // as written, e.g. "c:" or "\\?\UNC\srv\share"
  std::string_view prefix_first;   // drive letter, server, verbatim or device name
  std::string_view prefix_second;  // share name
  bool separator_after_prefix = false;
  std::vector<std::string_view> names;

  [[nodiscard]] bool has_root() const {
    return separator_after_prefix || (prefix != PathPrefix::none && prefix != PathPrefix::disk);
  }
};

[[nodiscard]] PathComponents path_components(std::string_view path, PathStyle style);

// Whether two paths name the same components in order: the same prefix (a drive
// letter in either case, a verbatim drive never equal to a plain one, server, share
// and device names byte for byte), the same root, the same names byte for byte.
// Byte-identical texts are always the same path. Pure: the file system is not asked.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b, PathStyle style);
[[nodiscard]] inline bool same_path(std::string_view a, std::string_view b) {
  return same_path(a, b, kHostPathStyle);
}

}  // namespace vorn::records
