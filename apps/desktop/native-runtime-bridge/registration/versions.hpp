#pragma once

// Runtime versions and their order: Semantic Versioning 2.0.0 precedence over a
// narrower grammar (no build metadata, at most 64 ASCII bytes).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::registration {

struct RuntimeVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // empty: a release

  friend bool operator==(const RuntimeVersion&, const RuntimeVersion&) = default;
};

// Nothing when the text is not 1 to 64 ASCII bytes of MAJOR.MINOR.PATCH with an
// optional "-" pre-release list; "+" is refused, as are leading zeros of numbers.
[[nodiscard]] std::optional<RuntimeVersion> parse_version(std::string_view text);

[[nodiscard]] std::strong_ordering compare_versions(const RuntimeVersion& a, const RuntimeVersion& b);

// Both false when either text does not parse.
[[nodiscard]] bool version_greater(std::string_view a, std::string_view b);
[[nodiscard]] bool version_not_greater(std::string_view a, std::string_view b);

}  // namespace vorn::registration
