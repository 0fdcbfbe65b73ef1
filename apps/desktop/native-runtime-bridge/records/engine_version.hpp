#pragma once

// The version texts of an installed browser engine: the upstream version it is built
// from and the engine's own release version.

#include <string_view>

namespace vorn::records {

// Exactly four groups of one or more decimal digits joined by "." ("131.0.6778.86");
// leading zeros are allowed and the text has no length limit of its own.
[[nodiscard]] bool is_chromium_version(std::string_view text);

// 1 to 64 ASCII bytes: an upstream version, "-vorn." (its first occurrence) and a
// build number of one or more decimal digits ("131.0.6778.86-vorn.2").
[[nodiscard]] bool is_engine_version(std::string_view text);

}  // namespace vorn::records
