#pragma once

// The path rules of the registration record: manifest_path and home must be absolute,
// canonical paths of one file-system grammar. Both grammars are pure functions; the
// host's grammar is the one the registration code applies. Path equality is
// same_path (records/path_equality.hpp).

#include <string_view>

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

}  // namespace vorn::records
