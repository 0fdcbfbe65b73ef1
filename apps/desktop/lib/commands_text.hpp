#pragma once

// Small text rules of the shell commands, over UTF-8 (trimming is
// text::trim_white_space of the settings module).

#include <string>
#include <string_view>

namespace vorn::desktop {

// True when the text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_characters(std::string_view text);

// Lower-cases ASCII letters only; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace vorn::desktop
