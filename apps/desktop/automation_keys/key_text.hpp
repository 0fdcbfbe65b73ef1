#pragma once

// Whether a text or a JSON value carries automation API-key text: the key prefix in
// any ASCII letter case, or a known key (whole, or its secret part). Replies that
// may reach the page are screened with these, so a key never leaves the desktop by
// a road that was not meant for it.

#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace vorn::desktop::automation_keys {

// The eight bytes every automation API key begins with.
inline constexpr std::string_view kApiKeyPrefix = "vorn_sk_";

// True when any eight consecutive bytes equal the prefix once A-Z are folded to
// a-z; with `known_key`, also when the text holds that key, or, for a key longer
// than 10 characters that begins "vorn_sk_v1_", its last 43 characters.
[[nodiscard]] bool contains_api_key_text(std::string_view text, std::optional<std::string_view> known_key = {});

// True when a member name or a text anywhere in `value` holds key text (no known
// key); numbers, booleans and null never do. The walk stops at the first hit.
[[nodiscard]] bool json_contains_api_key_text(const json::JsonValue& value);

}  // namespace vorn::desktop::automation_keys
