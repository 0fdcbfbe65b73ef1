#pragma once

// Text rules shared by the settings and the data home: UTF-8 validity, trimming of
// Unicode white space (characters with the White_Space property), and a lossy form
// for showing operating-system strings in messages.

#include <string>
#include <string_view>

namespace vorn::desktop::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space at both ends. Invalid sequences count as text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace vorn::desktop::text
