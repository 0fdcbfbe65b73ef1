/*
 * Builds the text of one argument for a systemd ExecStart= line or a Windows command line, and
 * finds control characters in UTF-8 text. The functions are pure and work on bytes. The two
 * Windows forms share one quoting routine: the service form refuses a NUL first, the task form
 * leaves plain text unquoted.
 */
#include "service/command_line.hpp"

#include <array>

namespace vorn::service {
namespace {

constexpr std::string_view kInvalidService = "invalid Windows runtime service";

// Windows' quoting inside double quotes: backslashes double only before a quote or
// the closing quote.
std::string quote_windows(std::string_view text) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes is held back until the next character is known: two before a quote come
    // out as 2 * 2 + 1 = 5, the last one escaping the quote, while two before a letter stay two.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

// The White_Space characters, as UTF-8.
bool holds_white_space(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kWide = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\x20"};
  for (const char c : text) {
    if (c >= '\t' && c <= '\r') return true;
  }
  for (const std::string_view w : kWide) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  for (std::size_t at = text.find("\xE2\x80"); at != std::string_view::npos; at = text.find("\xE2\x80", at + 1)) {
    if (at + 2 < text.size()) {
      const auto third = static_cast<unsigned char>(text[at + 2]);
      if (third >= 0x80 && third <= 0x8A) return true;  // U+2000 to U+200A
    }
  }
  return false;
}

}  // namespace

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080 to U+009F are the bytes C2 80 to C2 9F; C2 A0, the no-break space, passes. The length
    // test keeps a final C2 from reading past the text.
    if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

std::string quote_unit_argument(std::string_view text) {
  const bool quoted = text.find_first_of(" \t\n\r\v\f\"'\\") != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (const char c : text) {
    if (quoted && (c == '\\' || c == '"')) out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

IoResult<std::string> quote_service_argument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError(runtime::ErrorKind::InvalidData, std::string(kInvalidService)));
  }
  return quote_windows(text);
}

std::string quote_task_argument(std::string_view text) {
  // Empty text is quoted too, or the argument would vanish from the command line.
  if (!text.empty() && text.find('"') == std::string_view::npos && !holds_white_space(text)) return std::string(text);
  return quote_windows(text);
}

}  // namespace vorn::service
