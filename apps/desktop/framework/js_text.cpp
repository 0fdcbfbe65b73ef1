/*
 * Prepares host text for pages: valid_utf8 repairs the encoding, while json_quote escapes byte by
 * byte without checking it, so text of doubtful encoding needs the repair first.
 */
#include "framework/js_text.hpp"

#include <glib.h>

#include <array>

namespace vorn::fw {

std::string json_quote(std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto unicode_escape = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': unicode_escape(c); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          unicode_escape(c);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // The two terminators are the bytes E2 80 A8 and E2 80 A9, told apart by the last one;
          // the sequence is then skipped whole. One cut short at the end of the text is copied
          // unchanged.
          unicode_escape(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string valid_utf8(std::string text) {
  // A NUL inside the length fails this check too, so the repaired copy holds none and reads back
  // whole as a C string.
  if (text.empty() || g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace vorn::fw
