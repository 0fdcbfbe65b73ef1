/*
 * Turns strings and numbers into JSON text and checks that bytes are well-formed UTF-8. The append
 * functions add to the end of the caller's buffer and leave what it already holds, so a writer can
 * build a document in one string; quote_text and floating_text wrap them for a single result. No
 * state is kept between calls. Quoting copies bytes from 0x80 up unchanged and does not validate
 * them, so is_valid_utf8 is a separate step.
 */
#include "json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace vorn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written raw; 1: short escape; 2: \u00XX.
constexpr unsigned char kEscapeKind[256] = {
    2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 1, 1, 2, 2,  // 0x00
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x10
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20 '"'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // 0x5c '\\'
};

// Called only for bytes of kind 1 in kEscapeKind, so the default case stands for 13. A new kind 1
// entry in the table needs its own case here, or it would be written as \r.
char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 12: return 'f';
    default: return 'r';
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Start of the bytes not yet copied; plain bytes only advance p, and a whole run is appended at
  // once when an escape or the end is reached.
  const char* run = p;
  while (p != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    unsigned char kind = kEscapeKind[c];
    if (kind == 0) {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (kind == 1) {
      out.push_back('\\');
      out.push_back(short_escape(c));
    } else {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // The longest value has 20 digits, so to_chars cannot run out of room and its error code needs
  // no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_quoted_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_quoted(out, *text);
  } else {
    out += "null";
  }
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_floating(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; this is how
  // -0.0 keeps its minus sign.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits and the decimal exponent, laid out as the common
  // shortest-float printers do: plain decimals for exponents up to 16, else
  // scientific with a bare "e".
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(r.ptr - sci)));
  char digits[24];
  int n = 0;
  digits[n++] = sci[0];
  // Starts past the decimal point. With a single digit, as in "8e+01", there is no point and sci +
  // 2 is already beyond e, so the loop does not run.
  for (const char* p = sci + 2; p < e; ++p) digits[n++] = *p;
  int exp10 = 0;
  const char* x = e + 1;
  bool negative_exp = *x == '-';
  if (*x == '+' || *x == '-') ++x;
  for (; x < r.ptr; ++x) exp10 = exp10 * 10 + (*x - '0');
  if (negative_exp) exp10 = -exp10;
  // For 80.0 the digits are "8" and exp10 is 1, so k is 1 and kk is 2: one zero is added, then
  // ".0". For 1.5 the digits are "15" and exp10 is 0, so k is -1 and kk is 1, which puts the point
  // after the first digit.
  const int k = exp10 - n + 1;  // value = digits * 10^k
  const int kk = n + k;         // position of the decimal point
  char buf[48];
  char* o = buf;
  if (k >= 0 && kk <= 16) {
    for (int i = 0; i < n; ++i) *o++ = digits[i];
    for (int i = 0; i < k; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= 16) {
    for (int i = 0; i < kk; ++i) *o++ = digits[i];
    *o++ = '.';
    for (int i = kk; i < n; ++i) *o++ = digits[i];
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // For 0.00015 the digits are "15" and kk is -3, giving three zeros after the point.
    for (int i = 0; i < -kk; ++i) *o++ = '0';
    for (int i = 0; i < n; ++i) *o++ = digits[i];
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (int i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    // The exponent counts from the first digit, hence kk - 1; to_chars writes no plus sign, so
    // 1e300 stays "1e300".
    o = std::to_chars(o, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

std::string floating_text(double value) {
  std::string out;
  append_floating(out, value);
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy reads the word without requiring p to be aligned.
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms and are refused with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence takes need + 1 bytes, so a text cut off inside a character fails before p[i] is
    // read.
    if (static_cast<std::size_t>(end - p) <= need) return false;
    for (std::size_t i = 1; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not exclude these: E0 80 80 decodes to 0, an overlong form, and ED
    // A0 80 to the surrogate D800.
    if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += need + 1;
  }
  return true;
}

}  // namespace vorn::json
