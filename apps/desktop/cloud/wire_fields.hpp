#pragma once

// Field readers of native wire values: one JSON string read straight into a secret
// buffer and checked by its rule. A refused text is wiped and released and the read
// fails with "invalid native wire value"; a value that is not a string fails with
// the reader's type error.

#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

inline constexpr std::string_view kInvalidWireValue = "invalid native wire value";

using WireRule = bool (*)(std::string_view);

// The step the record readers build on: false with the reader's failure set.
bool read_wire_text(json::PullReader& reader, WireRule rule, SecretText& out);

// A lower-case UUID version 4.
[[nodiscard]] Result<SecretText, json::RecordParseError> deserialize_checked_wire_string(json::PullReader& reader);
// 43 characters of unpadded URL-safe base64 of 32 bytes; the text is kept.
[[nodiscard]] Result<SecretText, json::RecordParseError> deserialize_key32_b64url(json::PullReader& reader);
// Positioned after an object key: white space, the ":", then a user code.
[[nodiscard]] Result<SecretText, json::RecordParseError> read_user_code_value(json::PullReader& reader);

}  // namespace vorn::desktop::cloud
