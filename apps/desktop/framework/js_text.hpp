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

}  // namespace vorn::fw
