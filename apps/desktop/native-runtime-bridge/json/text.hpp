#pragma once

// Text pieces shared by the readers and writers: the escaping of JSON strings, the
// shortest decimal form of floating values, and UTF-8 validation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::json {

// Appends `text` as a JSON string: quotation mark and backslash as \" and \\, the
// control characters 8, 9, 10, 12, 13 as \b \t \n \f \r, every other character below
// 32 as \u00 and two lower-case hexadecimal digits, all else as its UTF-8 bytes.
void append_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string quote_text(std::string_view text);
// `text` as append_quoted writes it, or null when there is none.
void append_quoted_or_null(std::string& out, const std::optional<std::string>& text);

// The shortest text that reads back as the same double: "80.0", "1.5", "1e300",
// "-0.0", "1.8446744073709552e19". Non-finite values have no JSON form; they are
// written as "null" by the writers.
void append_floating(std::string& out, double value);
[[nodiscard]] std::string floating_text(double value);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace vorn::json
