#pragma once

// Text that the framework writes into JSON answers and into scripts run in pages.

#include <string>
#include <string_view>

namespace vorn::fw {

// A JSON string literal holding text (which is treated as bytes; invalid UTF-8 is
// carried unchanged). Control characters, quotes, backslashes and the two
// JavaScript line terminators U+2028/U+2029 are escaped, and so is "<", so the
// literal is safe inside a script as well as in JSON.
[[nodiscard]] std::string json_quote(std::string_view text);

// The text with every byte sequence that is not UTF-8, and every NUL, replaced by
// U+FFFD. A page string is made from UTF-8 text up to its first NUL, and text that
// is not UTF-8 becomes an empty string there, so a host text (a file name, a
// daemon's message) must pass through this before it reaches a page.
[[nodiscard]] std::string valid_utf8(std::string text);

}  // namespace vorn::fw
