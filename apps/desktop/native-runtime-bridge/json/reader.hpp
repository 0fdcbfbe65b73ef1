#pragma once

// Strict readers from text to JsonValue.
//
// parse_json_value: the record rules. White space is space, tab, line feed and
// carriage return only (a byte-order mark is no white space); objects and arrays nest
// at most 127 levels; a repeated member fails ("duplicate field `x`"); texts decode to
// valid UTF-8; anything but white space after the value fails ("trailing
// characters"). Failures carry the position where reading stopped.
//
// parse_release_json: the release-document rules. Same syntax; a value may sit inside
// at most 32 arrays or objects ("release JSON depth exceeded"); a repeated key fails
// ("duplicate release JSON key"); a number with no finite double value fails
// ("invalid number"); an integer literal beyond 64 bits becomes a floating value.

#include <string_view>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace vorn::json {

inline constexpr int kRecordDepthLimit = 127;
inline constexpr int kReleaseDepthLimit = 32;

[[nodiscard]] Result<JsonValue, RecordParseError> parse_json_value(std::string_view text);
[[nodiscard]] Result<JsonValue, RecordParseError> parse_release_json(std::string_view bytes);

}  // namespace vorn::json
