#pragma once

// Path equality and the binding path rule, in both grammars. Everything in the
// bridge that must decide whether two paths name the same file or folder asks
// same_path (the SDK's rules name it, so the SDK re-exports it): the binding's descriptor and home, an engine's folder, the home
// inspection's paths of one object, the registry copy of a home. Pure functions;
// the file system is never asked, and the host's grammar is the default.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/paths.hpp"

namespace vorn::records {

// The components of a path text.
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

// The prefix as written, the root separator, then the first `count` names, each
// after one separator of the grammar ("\" or "/").
[[nodiscard]] std::string join_components(const PathComponents& parts, std::size_t count, PathStyle style);

// Whether two paths name the same components in order: the same prefix (a drive
// letter in either case, a verbatim drive never equal to a plain one, server, share
// and device names byte for byte), the same root, the same names byte for byte.
// Byte-identical texts are always the same path.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b, PathStyle style);
[[nodiscard]] inline bool same_path(std::string_view a, std::string_view b) {
  return same_path(a, b, kHostPathStyle);
}

inline constexpr std::size_t kBindingPathLimit = 4096;

// The rule for a path a client or the daemon hands the SDK: 1 to 4096 bytes
// without NUL; absolute (Windows: a drive and its root, a share, a verbatim or a
// device prefix; POSIX: a leading "/"); and canonical: the components joined again
// give back the same bytes, and no name is "." or "..". So forward slashes on
// Windows, doubled and trailing separators are refused, while a bare root ("C:\",
// "/") passes.
[[nodiscard]] bool parse_binding_path(std::string_view path, PathStyle style = kHostPathStyle);

}  // namespace vorn::sdk
