#pragma once

// The fixed rules that every text value of the native authentication protocol must
// meet before it is used. An accepted value is returned unchanged (never trimmed,
// re-cased or normalised); a refused one is wiped over its whole capacity and
// released, so it no longer exists in the validator's hands. Refusals carry no
// message: the caller reports its own, and no message ever holds the value.

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace vorn::desktop::cloud {

// Compiles `pattern` (UTF-8, Unicode classes) anew and reports whether it matches
// the whole of `text` as the pattern's own anchors say; nothing is cached between
// calls. A pattern that does not compile fails with "native wire pattern". Text that
// is not valid UTF-8 matches nothing.
[[nodiscard]] Result<bool> matches_pattern(std::string_view text, std::string_view pattern);

// The rules as predicates over a text the caller holds.
[[nodiscard]] bool is_uuid_v4(std::string_view text);
[[nodiscard]] bool is_base32_id(std::string_view text);
[[nodiscard]] bool is_hex64(std::string_view text);
[[nodiscard]] bool is_user_code(std::string_view text);
[[nodiscard]] bool is_utc_timestamp(std::string_view text);
[[nodiscard]] bool is_display_name(std::string_view text);
[[nodiscard]] bool is_email_address(std::string_view text);
[[nodiscard]] bool is_key44(std::string_view text);     // public keys
[[nodiscard]] bool is_secret43(std::string_view text);  // tokens and codes
[[nodiscard]] bool is_printable_text(std::string_view text);
// 1 to 8192 Unicode scalar values of valid UTF-8, any content (access tokens).
[[nodiscard]] bool is_token_text(std::string_view text);

// Borrowed texts are copied into a secret buffer and the copy is checked; the
// caller's text is left to the caller.
[[nodiscard]] std::optional<SecretText> validate_uuid_v4(std::string_view text);
[[nodiscard]] std::optional<SecretText> validate_base32_id(std::string_view text);
[[nodiscard]] std::optional<SecretText> validate_hex64(std::string_view text);
[[nodiscard]] std::optional<SecretText> validate_printable_text(std::string_view text);

// Owned texts are checked in place.
[[nodiscard]] std::optional<SecretText> validate_uuid_v4_owned(SecretText text);
[[nodiscard]] std::optional<SecretText> validate_utc_timestamp(SecretText text);
[[nodiscard]] std::optional<SecretText> validate_display_name(SecretText text);

}  // namespace vorn::desktop::cloud
