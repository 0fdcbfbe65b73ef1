#pragma once

// SHA256SUMS.txt of a desktop release: one line per file, "<sha256>  <name>\n".

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn::desktop_release {

inline constexpr std::size_t kMaxChecksumName = 240;

// Name to lower-case hexadecimal SHA-256, names as written.
using ReleaseSums = std::unordered_map<std::string, std::string>;

// A release file name: 1 to 240 characters of A-Z a-z 0-9 . _ -; no "." first or
// last, no ".."; and a stem (the text before the first ".") that in ASCII upper case
// is no Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9), since releases are
// unpacked on Windows too.
[[nodiscard]] bool is_checksum_name(std::string_view name);

// The checksum lines of a sums text that ends with a line feed and holds no carriage
// return: each a 64-digit lower-case hash, two spaces and a checksum name, no two
// names equal without regard to ASCII letter case, one of them "release.json".
// Nothing for any broken rule, an empty line included.
[[nodiscard]] std::optional<ReleaseSums> read_release_sums(std::string_view sums);

}  // namespace vorn::desktop_release
