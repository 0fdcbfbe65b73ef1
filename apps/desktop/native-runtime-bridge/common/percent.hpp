#pragma once

// Percent-decoding of URL text.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The value of a hexadecimal digit of either case; -1 for any other character.
[[nodiscard]] int hex_digit_value(char c);

// Every "%" and two hexadecimal digits (either case) become that byte; nothing
// when a "%" is not followed by two of them. Decodes once: "%2541" gives "%41".
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vorn
