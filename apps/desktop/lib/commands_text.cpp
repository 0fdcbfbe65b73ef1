/*
 * Classifies and folds text byte by byte without decoding it, so malformed UTF-8 raises no error.
 */
#include "lib/commands_text.hpp"

#include <cstddef>

namespace vorn::desktop {

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 .. C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      // Reached only when a byte follows; a C2 that ends the text is not counted as a control
      // character.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace vorn::desktop
