/*
 * Checks and produces the exact text forms used in runtime records. Most checks accept a single
 * spelling per value, so accepted texts can be compared byte for byte. The key and nonce functions
 * share one base64 encoder and decoder, differing only in alphabet and padding, and the decoder
 * calls the encoder to prove its input canonical. UTF-8 validation also gives lossy_utf8 a short
 * path for texts that need no repair.
 */
#include "records/forms.hpp"

#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace vorn::records {
namespace {

constexpr bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_base64(const std::array<std::uint8_t, 32>& bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve(44);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 0x4d 0x61 0x6e gives 19, 22, 5 and
    // 46, which is "TWFu" in the standard alphabet.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // 32 = 30 + 2: two bytes remain, giving three characters and one pad.
  const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  // This index holds the last four bits of byte 31 and two zero bits, so it is a multiple of 4.
  out += alphabet[(n >> 6) & 63];
  if (pad) out += '=';
  return out;
}

// Decodes exactly 32 bytes and accepts the text only when it is the one encoding of
// them: a decoder that ignored stray low bits would let two texts name one key.
std::optional<std::array<std::uint8_t, 32>> decode_base64_32(std::string_view text, std::string_view alphabet,
                                                              bool pad) {
  // Fixing the length first makes the reads of text[0] to text[42], and of text[43] when padded,
  // stay in range.
  if (text.size() != (pad ? 44u : 43u)) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    const auto v = alphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    // Old high bits fall off the unsigned accumulator harmlessly, since only the lowest `bits`
    // bits are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // 43 characters carry 258 bits: 32 whole bytes and 2 bits left over, which the re-encoding
    // below judges.
    if (bits >= 8) {
      bits -= 8;
      if (o < out.size()) out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  if (pad && text[43] != '=') return std::nullopt;
  if (o != out.size()) return std::nullopt;
  // A last character of "F" (000101) decodes to the same bytes as "E" (000100), but encodes back
  // as "E", so the text with "F" is refused.
  if (encode_base64(out, alphabet, pad) != text) return std::nullopt;
  return out;
}

}  // namespace

bool is_lower_hex(std::string_view text, std::size_t length) {
  // Upper-case digits are refused too, so a digest has one spelling.
  if (text.size() != length) return false;
  for (char c : text) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!is_lower_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

bool is_device_id_text(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 32>> decode_public_key(std::string_view text) {
  return decode_base64_32(text, kStandardAlphabet, true);
}

std::optional<std::array<std::uint8_t, 32>> decode_nonce(std::string_view text) {
  return decode_base64_32(text, kUrlSafeAlphabet, false);
}

std::string encode_nonce(const std::array<std::uint8_t, 32>& bytes) {
  return encode_base64(bytes, kUrlSafeAlphabet, false);
}

bool equal_without_early_exit(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the contents are compared without an early exit,
  // not the length.
  if (a.size() != b.size()) return false;
  // volatile obliges the compiler to perform each read and write of diff, which keeps it from
  // ending the loop once a difference is found. Bits are only ever added, so diff is zero at the
  // end only if every pair matched.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

std::string decimal_text(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
  // terminator; the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

bool is_decimal_text_of(std::string_view text, std::uint64_t value) { return text == decimal_text(value); }

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // n counts the continuation bytes, and min is the smallest code point that needs this length.
    // For e2 82 ac, n is 2 and cp grows from 0x2 to 0x82 to 0x20ac, which is above 0x800 and
    // accepted.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xbf) and by lead bytes from 0xf8 up.
      return false;
    }
    // The lead byte and n more must remain; this must come before p[i] is read, or a cut-off
    // sequence would read past the end.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // c0 80 yields 0, below its minimum of 0x80, and so fails as overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::string text;
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // Advances `at` past what it consumed, valid or not, so the loop ends. c is then a valid code
    // point or U+FFFD and fits the unchecked append into U8_MAX_LENGTH bytes.
    U8_NEXT_OR_FFFD(data, at, length, c);
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, c);
    text.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  return text;
}

Result<void> check_record_length(std::string_view text) {
  if (text.empty() || text.size() > kRecordTextLimit) return fail_msg(std::string(kRecordTooLongMessage));
  return {};
}

std::optional<std::string> format_started_at(std::chrono::sys_time<std::chrono::nanoseconds> when) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative even before 1970: one
  // nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  const hh_mm_ss<nanoseconds> tod{when - day};
  char buf[40];
  int len = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                          static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  // Copied out here because buf is reused for the fraction.
  std::string out(buf, static_cast<std::size_t>(len));
  const auto nanos = tod.subseconds().count();
  if (nanos != 0) {
    // Nine padded digits keep the place value: 50000000 ns becomes ".050000000", then ".05". A
    // nonzero digit is certain here, so the trimming stops before the point.
    len = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf, static_cast<std::size_t>(len));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace vorn::records
