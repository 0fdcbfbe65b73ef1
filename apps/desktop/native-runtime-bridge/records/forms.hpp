#pragma once

// Text forms that the runtime records require of their values: digests, ids, keys,
// nonces, decimal texts and the size bounds of record texts. Pure functions over
// bytes; the readers never apply them, the owners of each record do.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::records {

// Record files of a runtime home (runtime.json, runtime-instance.json) and the frames
// and texts of the same bound.
inline constexpr std::size_t kRecordTextLimit = 16384;
// A Node-API argument text, measured in UTF-8 bytes.
inline constexpr std::size_t kArgumentTextLimit = 1048576;

inline constexpr std::string_view kRecordTooLongMessage = "runtime record must contain at most 16 KiB";

// Exactly `length` bytes, each 0-9 or a-f.
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t length);
[[nodiscard]] inline bool is_sha256_text(std::string_view text) { return is_lower_hex(text, 64); }
[[nodiscard]] inline bool is_commit_text(std::string_view text) { return is_lower_hex(text, 40); }

// A lower-case UUID of version 4: 36 bytes, hyphens at 8, 13, 18 and 23, "4" at 14,
// one of 8, 9, a, b at 19, lower-case hexadecimal digits elsewhere.
[[nodiscard]] bool is_uuid_v4_text(std::string_view text);

// 26 bytes, each A-Z or 2-7.
[[nodiscard]] bool is_device_id_text(std::string_view text);

// Standard base64 with padding that decodes to exactly 32 bytes and encodes back to
// the same text (so 44 characters, no stray bits before the "=").
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> decode_public_key(std::string_view text);

// URL-safe base64 without padding that decodes to exactly 32 bytes and encodes back
// to the same 43 characters: the handshake nonce.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> decode_nonce(std::string_view text);
[[nodiscard]] std::string encode_nonce(const std::array<std::uint8_t, 32>& bytes);

// Equal length, then every byte compared without stopping at the first difference.
[[nodiscard]] bool equal_without_early_exit(std::string_view a, std::string_view b);

// The decimal text of a value: no sign, no leading zeros, no spaces.
[[nodiscard]] std::string decimal_text(std::uint64_t value);
// True when `text` is exactly the decimal text of `value` ("016" is not 16).
[[nodiscard]] bool is_decimal_text_of(std::string_view text, std::uint64_t value);

// Every byte sequence is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text: each maximal invalid sequence becomes U+FFFD, the way a
// path that is not valid Unicode is shown as text.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A record text that may be written as a record file: 1 to 16384 bytes, else
// "runtime record must contain at most 16 KiB".
[[nodiscard]] Result<void> check_record_length(std::string_view text);

// A Node-API argument text: at most 1048576 bytes of UTF-8.
[[nodiscard]] inline bool within_argument_limit(std::string_view text) {
  return text.size() <= kArgumentTextLimit;
}

// The publication time of a runtime instance: UTC, "YYYY-MM-DDTHH:MM:SS", then "."
// and the nanoseconds with trailing zeros dropped only when the fraction is not zero,
// then "Z". Years outside 0000..9999 cannot be written and give nothing.
[[nodiscard]] std::optional<std::string> format_started_at(
    std::chrono::sys_time<std::chrono::nanoseconds> when);

}  // namespace vorn::records
