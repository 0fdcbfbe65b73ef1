#pragma once

// Small text rules shared by the shell commands: Unicode white-space trimming and
// the control-character test, both over UTF-8.

#include <string>
#include <string_view>

namespace vorn::desktop {

// Removes characters with the Unicode White_Space property from both ends. Bytes
// that are not valid UTF-8 are kept as they are.
std::string_view trim_unicode_space(std::string_view text);

// True when the text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_characters(std::string_view text);

// Lower-cases ASCII letters only; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace vorn::desktop
