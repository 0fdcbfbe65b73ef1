/*
 * Checks, trims and repairs UTF-8 text held as bytes. The three public functions walk their input
 * with one shared decoder, so they agree on where an invalid sequence lies. That decoder moves its
 * position forward on failure as well as on success, which is what makes their loops end.
 */
#include "settings/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <optional>

namespace vorn::desktop::text {
namespace {

// Decodes one code point at `at`; advances `at` past it. Nothing for an invalid
// sequence, after which `at` has moved past its first byte only.
std::optional<char32_t> decode(std::string_view s, std::size_t& at) {
  // The unsigned cast keeps bytes from 0x80 up positive where char is signed; the range tests on
  // the lead byte depend on it.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length;
  char32_t cp;
  char32_t lowest;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, lowest = 0x10000;
  } else {
    ++at;
    return std::nullopt;
  }
  // Callers pass `at` inside the text, so this subtraction cannot wrap.
  if (s.size() - at < length) {
    ++at;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return std::nullopt;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // E0 80 AF is well formed bit by bit but gives 0x2F, below 0x800, and is refused as overlong.
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return std::nullopt;
  }
  at += length;
  return cp;
}

bool is_space(std::optional<char32_t> cp) { return cp && u_isUWhiteSpace(static_cast<UChar32>(*cp)); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (!decode(bytes, at)) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_space(decode(text, next))) break;
    begin = next;
  }
  // The end: the position after the last code point that is not white space.
  std::size_t end = begin;
  // The scan runs to the end because inner white space must stay: for "a b " `end` goes to 1, then
  // 3.
  for (std::size_t at = begin; at < text.size();) {
    const auto cp = decode(text, at);
    if (!is_space(cp)) end = at;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t start = at;
    if (decode(bytes, at)) {
      out.append(bytes.substr(start, at - start));
    } else {
      // One mark stands for one skipped byte, so a cut-off E2 82 gives two.
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

}  // namespace vorn::desktop::text
