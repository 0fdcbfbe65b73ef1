#pragma once

// What the session code reads of an access token without verifying it (its
// signature is the account service's and the daemon's business), and the shape tests
// of the identifiers and keys it compares. A claim that cannot be read counts as
// absent; only the workspace claim tells a damaged token from a missing claim.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::desktop::session {

// A "ws" claim that is present but unusable, or a token that cannot carry one.
struct ClaimError {
  friend bool operator==(const ClaimError&, const ClaimError&) = default;
};

// The text of the claim `name` in the payload (the second "."-separated part;
// parts after it are not looked at); none for any other JSON value or a failed step.
[[nodiscard]] std::optional<std::string> token_string_claim(std::string_view token, std::string_view name);

// The "ws" claim of a token of exactly three parts: none when absent or null, the
// text when it is a non-empty string, an error otherwise.
[[nodiscard]] Result<std::optional<std::string>, ClaimError> token_workspace_claim(std::string_view token);

// The "exp" claim of a token of exactly three parts, when it is an integer literal
// within signed 64 bits.
[[nodiscard]] std::optional<std::int64_t> token_exp_claim(std::string_view token);

// `text` when it is a canonical UUID (events::is_canonical_uuid), else none.
[[nodiscard]] std::optional<std::string> canonical_uuid_or_none(std::optional<std::string> text);

// 44 characters of padded standard base64, the last one "=": the text of a 32-byte
// key by its shape alone, never decoded.
[[nodiscard]] bool is_base64_key32(std::string_view text);

// The whole seconds since 1970 of an RFC 3339 date-time, its offset subtracted and
// any fraction dropped.
[[nodiscard]] std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text);

}  // namespace vorn::desktop::session
