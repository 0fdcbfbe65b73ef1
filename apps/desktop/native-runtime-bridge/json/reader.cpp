/*
 * Parses JSON text into JsonValue trees with one cursor-driven reader that runs in a record or a
 * release mode. Both entry points build a reader on the text, read a single value and then require
 * the end of the text; line and column are worked out only after a failure. Reading methods answer
 * false on failure, and fail_at and unplaced keep just the first one recorded, so false can be
 * passed upward while closing steps still run. Lists and objects collect their children on two
 * scratch stacks shared by all nesting levels. The reader points into the text without copying it,
 * so the text must outlive it.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/text.hpp"
#include "json/text_reader.hpp"

namespace vorn::json {

std::string RecordParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace detail {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0 to 15 for a digit of either case and -1 for any other byte, so the sign must be tested
// before the result is shifted into a number.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks one to four bytes by the size of the code point. Surrogates and values above 0x10FFFF are
// not checked here; parse_escape rules them out first. Example: 0xE9 is below 0x800, so it gives
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Example: 0x20AC gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Takes an int so that the negative result peek() gives at the end of the text simply counts as no
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The largest object whose order is found by insertion sort. It also sizes the index array in
// move_sorted, so the two cannot drift apart.
constexpr std::size_t kInsertionSorted = 16;

// A byte that ends a run of plain string bytes: the quotation mark, the backslash or
// a control character.
bool ends_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The index of the first byte from `at` on that ends a run (or `size`); `high` is set
// when a byte before it has its top bit set. Sixteen bytes at a time while sixteen
// remain, never reading past the text.
std::size_t plain_run_end(const char* data, std::size_t at, std::size_t size, bool& high) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_top = _mm_set1_epi8(0x1F);
  // The subtraction is unsigned, so callers must pass an `at` no greater than `size`.
  while (size - at >= 16) {
    // An unaligned load, since a run may start at any address.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    // Unsigned bytes up to 0x1F are those the unsigned minimum with 0x1F leaves unchanged.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, control_top), bytes);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
    // One bit per byte, bit i for the byte at + i: `ends` marks the terminators, and `tops` marks
    // bytes from 0x80 up because the instruction copies each byte's top bit.
    const auto ends = static_cast<unsigned>(_mm_movemask_epi8(special));
    const auto tops = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (ends != 0) {
      // The lowest set bit is the first terminator; the builtin is undefined for zero, hence the
      // test above. With a quote in the sixth byte n is 5, and the mask (1 << 5) - 1 = 31 keeps
      // the five bytes before it, so high bytes after the end of the run do not count.
      const auto n = static_cast<unsigned>(__builtin_ctz(ends));
      high |= (tops & ((1U << n) - 1)) != 0;
      return at + n;
    }
    high |= tops != 0;
    at += 16;
  }
#endif
  // Finishes the last 15 bytes or fewer, or does the whole scan where SSE2 is not available.
  while (at < size) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (ends_run(c)) break;
    high |= c >= 0x80;
    ++at;
  }
  return at;
}

// Puts the number into a value's variant in place.
template <class Variant>
void set_number(const NumberToken& n, Variant& v) {
  // A non-negative integer goes into the unsigned alternative, even when a signed target will
  // later want it, so code that looks for integers has to check both alternatives.
  switch (n.cls) {
    case NumberToken::Class::unsigned_integer: v.template emplace<std::uint64_t>(n.u); return;
    case NumberToken::Class::negative_integer: v.template emplace<std::int64_t>(n.i); return;
    default: v.template emplace<double>(n.f); return;
  }
}

// Equal names; most differ in their length or first byte, which spares the call.
bool same_name(const std::string& a, const std::string& b) noexcept {
  // The sizes are known to be equal by the time `a` is tested for emptiness, so that one test
  // covers both names.
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// name_less, deciding on the first bytes where they differ.
bool name_before(const std::string& a, const std::string& b) noexcept {
  // Compared as unsigned bytes, so a name starting with 0xC3 sorts after one starting with `z`
  // (0x7A) even where char is signed. This shortcut must agree with the order of name_less, which
  // decides the remaining cases.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return name_less(a, b);
}

// Whether the newest member's name (the last in `members`) repeats a name of the
// members `from` on before it. Up to 16 earlier members are searched in place; a
// larger object keeps its names in an ordered set, so crafted names cannot make the
// check quadratic the way hash collisions could.
class SeenNames {
 public:
  // Must be called once after every added member, in order: beyond 16 earlier members each call
  // records only the newest name, so a skipped call would leave a name out of the set. `members`
  // must not be empty.
  [[nodiscard]] bool repeats(const std::vector<JsonObject::Member>& members, std::size_t from) {
    const std::size_t last = members.size() - 1;
    const std::string& name = members[last].first;
    const std::size_t before = last - from;
    if (before < kScanned) {
      for (std::size_t i = from; i < last; ++i) {
        if (same_name(members[i].first, name)) return true;
      }
      return false;
    }
    // Happens once per object. With `from` 3 and 20 members, `last` is 19 and `before` is 16, so
    // members 3 to 18 enter the set here and member 19 is tested and added below.
    if (before == kScanned) {
      for (std::size_t i = from; i < last; ++i) seen_.insert(members[i].first);
    }
    // The insertion both tests and records: its second result is false when the name was already
    // there.
    return !seen_.insert(name).second;
  }

 private:
  static constexpr std::size_t kScanned = 16;
  // Holds copies of the names, so it stays valid when the member vector reallocates.
  std::set<std::string, std::less<>> seen_;
};

// Moves the members `from` on in `scratch` into `out` in name order: the order is
// found on indices (an insertion sort for the small objects most are), so each
// member moves once.
void move_sorted(std::vector<JsonObject::Member>& scratch, std::size_t from, std::vector<JsonObject::Member>& out) {
  // Names must already be distinct, which read_object ensures; the unstable sort would otherwise
  // leave equal names in no fixed order. The moved-from members stay in `scratch` for the caller
  // to cut off.
  const std::size_t count = scratch.size() - from;
  JsonObject::Member* const members = scratch.data() + from;
  out.reserve(count);
  const auto by_name = [members](std::uint32_t a, std::uint32_t b) {
    return name_before(members[a].first, members[b].first);
  };
  const auto move_in_order = [&](std::uint32_t* order) {
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (count <= kInsertionSorted) {
      // Example with the names c, a, b: the indices start as 0 1 2, placing a gives 1 0 2, and
      // placing b gives 1 2 0.
      for (std::size_t i = 1; i < count; ++i) {
        const std::uint32_t at = order[i];
        std::size_t j = i;
        for (; j > 0 && by_name(at, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = at;
      }
    } else {
      std::sort(order, order + count, by_name);
    }
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::move(members[order[i]]));
  };
  // Up to 16 members the index list lives on the stack and costs no allocation.
  if (count <= kInsertionSorted) {
    std::array<std::uint32_t, kInsertionSorted> order{};
    move_in_order(order.data());
  } else {
    std::vector<std::uint32_t> order(count);
    move_in_order(order.data());
  }
}

}  // namespace

std::string describe_number(const NumberToken& n) {
  std::string out;
  switch (n.cls) {
    case NumberToken::Class::unsigned_integer:
      out = "integer `";
      append_unsigned(out, n.u);
      break;
    case NumberToken::Class::negative_integer:
      out = "integer `";
      append_signed(out, n.i);
      break;
    default:
      out = "floating point `";
      append_floating(out, n.f);
      break;
  }
  out.push_back('`');
  return out;
}

// Quotes a text for an error message, turning control characters into visible escapes. The first
// byte alone decides the length of a sequence, and continuation bytes are not verified.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '\t': out += "\\t"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '"': out += "\\\""; ++p; continue;
      case 0: out += "\\0"; ++p; continue;
      default: break;
    }
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (len > 1 && static_cast<std::size_t>(end - p) >= len) {
      cp = c & (0x7F >> len);
      for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      out += "\\u{";
      bool started = false;
      // Prints hexadecimal without leading zeros. For 0x1B nothing is written until shift 4 gives
      // 1, then shift 0 gives b.
      for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned d = (cp >> shift) & 15;
        if (d != 0 || started || shift == 0) {
          out.push_back(kHexDigits[d]);
          started = true;
        }
      }
      out.push_back('}');
    } else {
      // A sequence cut short by the end of the text copies only the bytes that remain.
      out.append(reinterpret_cast<const char*>(p), std::min<std::size_t>(len, static_cast<std::size_t>(end - p)));
    }
    p += len;
  }
  out.push_back('"');
  return out;
}

// Builds the tail of a message about a wrong name: "expected `a`", "expected `a` or `b`", or
// "expected one of `a`, `b`, `c`". `fields` matters only for the wording of an empty list.
std::string expected_names(const std::string_view* names, std::size_t count, bool fields) {
  std::string out;
  if (count == 0) return fields ? "there are no fields" : "there are no variants";
  out = "expected ";
  if (count == 1) {
    out += "`";
    out += names[0];
    out += "`";
  } else if (count == 2) {
    out += "`";
    out += names[0];
    out += "` or `";
    out += names[1];
    out += "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      out += "`";
      out += names[i];
      out += "`";
    }
  }
  return out;
}

TextReader::TextReader(std::string_view text, Mode mode) noexcept
    : data_(text.data()), size_(text.size()), mode_(mode) {}

namespace {

// The category follows from how a message opens, so these openings must stay in step with the
// texts passed to the error calls. Rewording "EOF while" at one of them would turn that failure
// into a Syntax one.
ParseCategory category_of(std::string_view message) {
  if (message.starts_with("EOF while")) return ParseCategory::Eof;
  if (message.starts_with("invalid type: ") || message.starts_with("invalid value: ") ||
      message.starts_with("unknown variant ")) {
    return ParseCategory::Data;
  }
  return ParseCategory::Syntax;
}

}  // namespace

bool TextReader::fail_at(std::size_t offset, std::string message) {
  // Later failures are ignored, so the reported one is the first met and not a consequence of it.
  if (!failed_) {
    failed_ = true;
    placed_ = true;
    err_offset_ = offset;
    // Has to come before the message is moved away in the next statement.
    err_category_ = category_of(message);
    err_message_ = std::move(message);
  }
  return false;
}

bool TextReader::data_error(std::string message) {
  // Sampled before error() runs, because afterwards the flag is set in either case and the
  // category of an earlier failure would be overwritten.
  const bool first = !failed_;
  error(std::move(message));
  if (first) err_category_ = ParseCategory::Data;
  return false;
}

// Record rules (a missing, repeated or unknown key, a wrong length) are all Data.
bool TextReader::unplaced(std::string message) {
  // No offset is stored. As long as the failure stays unplaced, take_error uses wherever the
  // cursor has got to by then.
  if (!failed_) {
    failed_ = true;
    placed_ = false;
    err_category_ = ParseCategory::Data;
    err_message_ = std::move(message);
  }
  return false;
}

RecordParseError TextReader::take_error() const {
  RecordParseError e;
  e.message = err_message_;
  e.category = err_category_;
  std::size_t off = placed_ ? err_offset_ : idx_;
  off = std::min(off, size_);
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* p = data_;
  const char* stop = data_ + off;
  while (p != stop) {  // memchr must not see the null data of an empty text
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (!nl) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - data_);
  }
  e.line = line;
  e.column = off - line_start;
  return e;
}

bool TextReader::enter() {
  // The level is taken before the test, so a counter starting at n lets n - 1 containers be open
  // at once. Each successful enter() needs a leave() once the container is done.
  if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
  return true;
}

// Matches the rest of a literal whose first letter the caller has consumed, such as "rue" after
// `t`. What follows is not looked at: in `truex` the x is left for the closing step or end() to
// refuse.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (idx_ >= size_) return error("EOF while parsing a value");
    char c = data_[idx_++];
    if (c != expected) return error("expected value");  // a broken literal is no value
  }
  return true;
}

// Decodes one escape into `out`; the cursor must stand just after the backslash.
bool TextReader::parse_escape(std::string& out) {
  if (idx_ >= size_) return error("EOF while parsing a string");
  char c = data_[idx_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return error("invalid escape");
  }
  auto hex4 = [this](std::uint32_t& v) {
    // With fewer than four bytes left the cursor jumps to the end, so the failure counts as a text
    // that stops too early and not as a bad digit.
    if (size_ - idx_ < 4) {
      idx_ = size_;
      return error("EOF while parsing a string");
    }
    v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int d = hex_value(static_cast<unsigned char>(data_[idx_ + static_cast<std::size_t>(i)]));
      if (d < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    // All four bytes are consumed before a bad digit among them is reported.
    idx_ += 4;
    return ok ? true : error("invalid escape");
  };
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  // Half a surrogate pair decodes to no code point: the text would not be UTF-8.
  if (n >= 0xDC00 && n <= 0xDFFF) return error("invalid unicode code point");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (idx_ >= size_) return error("EOF while parsing a string");
    if (data_[idx_] != want) {
      ++idx_;
      return error("invalid unicode code point");
    }
    ++idx_;
  }
  std::uint32_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("invalid unicode code point");
  // Each half carries ten bits. Example: D83D and DE00 leave 0x3D and 0x200, which join to 0xF600,
  // and adding 0x10000 gives 0x1F600.
  push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Expects the opening quote to be consumed already and consumes the closing one. Plain bytes are
// appended a run at a time, from `start` up to the next escape or the end. `out` is cleared first,
// so one string can serve for many names; after a failure it may hold a part.
bool TextReader::parse_string_body(std::string& out) {
  out.clear();
  std::size_t start = idx_;
  bool high = false;
  while (true) {
    idx_ = plain_run_end(data_, idx_, size_, high);
    if (idx_ >= size_) return error("EOF while parsing a string");
    char c = data_[idx_];
    if (c == '"') {
      out.append(data_ + start, idx_ - start);
      ++idx_;
      // Escapes produce only whole UTF-8 sequences, so a text without raw bytes from 0x80 up needs
      // no check. plain_run_end only ever raises `high`, which lets it gather over all runs of the
      // text.
      if (high && !is_valid_utf8(out)) return error("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      out.append(data_ + start, idx_ - start);
      ++idx_;
      if (!parse_escape(out)) return false;
      start = idx_;
      continue;
    }
    ++idx_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool TextReader::parse_number(bool positive, NumberToken& out) {
  // For a negative number the minus sign is already consumed; stepping back includes it in the
  // span given to from_chars. The first digit, in contrast, must still be unread.
  const std::size_t start = positive ? idx_ : idx_ - 1;
  if (idx_ >= size_) return error("EOF while parsing a value");
  char first = data_[idx_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // Refuses leading zeros such as `01`; a lone 0 may still be followed by a fraction or an
    // exponent.
    if (is_digit(peek())) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      unsigned d = static_cast<unsigned>(data_[idx_] - '0');
      if (!overflow) {
        // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 still fits and gives the largest 64-bit value, while 6 sets
        // `overflow`. The remaining digits are then only stepped over.
        if (significand > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++idx_;
    }
  } else {
    return error("invalid number");
  }
  // An integer too large for 64 bits is converted again from its text as a double, not from the
  // incomplete significand.
  bool is_float = overflow;
  if (peek() == '.') {
    ++idx_;
    bool digit = false;
    while (is_digit(peek())) {
      ++idx_;
      digit = true;
    }
    if (!digit) {
      return peek() >= 0 ? peek_error("invalid number") : peek_error("EOF while parsing a value");
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++idx_;
    if (peek() == '+' || peek() == '-') ++idx_;
    if (idx_ >= size_) return error("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(data_[idx_++]))) return error("invalid number");
    while (is_digit(peek())) ++idx_;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.cls = NumberToken::Class::unsigned_integer;
      out.u = significand;
      return true;
    }
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.cls = NumberToken::Class::negative_integer;
      // The magnitude 2^63 has no positive signed counterpart, so the smallest value is named
      // directly and not negated.
      out.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
      return true;
    }
    // -0 and integers below the signed range are floating values.
  }
  const char* b = data_ + start;
  const char* e = data_ + idx_;
  double value = 0;
  // The span already follows the JSON number grammar, so what remains to go wrong is the range.
  auto r = std::from_chars(b, e, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude of the literal.
    const char* p = b + (positive ? 0 : 1);
    // `lead` counts integer digits from the first nonzero one, or is minus the zeros after the
    // point. Example: 1e400 gives 1 + 400 = 401, too large, so it fails; 0.001e-400 gives -2 - 400
    // = -402, so it becomes zero.
    long magnitude = 0;
    bool seen_nonzero = false;
    long lead = 0;
    for (; p < e && is_digit(static_cast<unsigned char>(*p)); ++p) {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++lead;
    }
    if (!seen_nonzero && p < e && *p == '.') {
      long zeros = 0;
      for (++p; p < e && *p == '0'; ++p) ++zeros;
      lead = -zeros;
    }
    while (p < e && *p != 'e' && *p != 'E') ++p;
    long exponent = 0;
    if (p < e) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      // The cap keeps a very long exponent from overflowing `exponent`.
      for (; p < e; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 100000L);
      if (neg) exponent = -exponent;
    }
    magnitude = lead + exponent;
    if (magnitude > 0) {
      return error(mode_ == Mode::release ? "invalid number" : "number out of range");
    }
    // A number too small for a double is accepted as zero and keeps its sign.
    value = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(value)) {
    return error(mode_ == Mode::release ? "invalid number" : "number out of range");
  }
  out.cls = NumberToken::Class::floating;
  out.f = value;
  return true;
}

// Reads a scalar to the end so that the message can quote it, which also means a malformed one is
// reported as such and not as a wrong type. Lists and objects are only named and stay unread.
// Every path ends in a failure.
bool TextReader::peek_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      NumberToken n;
      if (!parse_number(false, n)) return false;
      found = describe_number(n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      NumberToken n;
      if (!parse_number(true, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_string_body(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error("expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  fail_at(idx_, std::move(message));
  return false;
}

// Answers 1 with the cursor on the element, 0 at the closing bracket, which is left for end_seq,
// and -1 after a failure. `first` must start as true and be kept between calls, since it decides
// whether a comma is due.
int TextReader::next_element(bool& first) {
  int c = ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = ws();
  } else if (c < 0) {
    peek_error("EOF while parsing a list");
    return -1;
  } else if (first) {
    // In `[,1]` the comma itself lands here and is announced as an element; the value reader then
    // refuses it.
    first = false;
  } else {
    peek_error("expected `,` or `]`");
    return -1;
  }
  if (c == ']') {
    peek_error("trailing comma");
    return -1;
  }
  if (c < 0) {
    peek_error("EOF while parsing a value");
    return -1;
  }
  return 1;
}

// Works like next_element, but 1 leaves the cursor on the opening quote of the name, which the
// caller has to eat before parse_string_body.
int TextReader::next_key(bool& first) {
  int c = ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = ws();
  } else if (c < 0) {
    peek_error("EOF while parsing an object");
    return -1;
  } else if (first) {
    first = false;
  } else {
    peek_error("expected `,` or `}`");
    return -1;
  }
  if (c == '"') return 1;
  if (c == '}') {
    peek_error("trailing comma");
  } else if (c < 0) {
    peek_error("EOF while parsing a value");
  } else {
    peek_error("key must be a string");
  }
  return -1;
}

bool TextReader::object_colon() {
  int c = ws();
  if (c == ':') {
    eat();
    return true;
  }
  return c < 0 ? peek_error("EOF while parsing an object") : peek_error("expected `:`");
}

// A record read from a list stops after its last field, so more elements may still follow here.
// With two fields, `[1,2,3]` fails as trailing characters and `[1,2,]` as a trailing comma.
bool TextReader::end_seq_step() {
  int c = ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return ws() == ']' ? peek_error("trailing comma") : peek_error("trailing characters");
  }
  return c < 0 ? peek_error("EOF while parsing a list") : peek_error("trailing characters");
}

// The object readers here run until next_key sees the brace, so after a good body it is next; the
// other branches serve end_map after a failed body.
bool TextReader::end_map_step() {
  int c = ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return peek_error("trailing comma");
  return c < 0 ? peek_error("EOF while parsing an object") : peek_error("trailing characters");
}

bool TextReader::end_seq(bool body_ok) {
  if (body_ok) return end_seq_step();
  // The closing step still moves the cursor, which places an unplaced failure; its
  // own failure is dropped in favour of the body's.
  bool was_failed = failed_;
  failed_ = true;
  end_seq_step();
  failed_ = was_failed;
  return false;
}

bool TextReader::end_map(bool body_ok) {
  if (body_ok) return end_map_step();
  bool was_failed = failed_;
  // Raised for the length of the closing step so that its failure is not recorded over the body's,
  // as in end_seq.
  failed_ = true;
  end_map_step();
  failed_ = was_failed;
  return false;
}

// Has to follow the outermost value: without it `1 2` would pass as 1.
bool TextReader::end() {
  if (ws() >= 0) return peek_error("trailing characters");
  return true;
}

// Scalars are constructed in their place; a failed one may leave a partial text
// there, which no caller keeps.
bool TextReader::read_scalar(int c, JsonValue& out) {
  // `c` is the byte at the cursor, not yet consumed. Literals, texts and negative numbers eat it
  // first, while parse_number wants to read a leading digit itself.
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out.v_.emplace<std::monostate>();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out.v_.emplace<bool>(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out.v_.emplace<bool>(false);
      return true;
    case '-': {
      eat();
      NumberToken n;
      if (!parse_number(false, n)) return false;
      set_number(n, out.v_);
      return true;
    }
    case '"':
      eat();
      return parse_string_body(out.v_.emplace<std::string>());
    default:
      if (is_digit(c)) {
        NumberToken n;
        if (!parse_number(true, n)) return false;
        set_number(n, out.v_);
        return true;
      }
      return peek_error("expected value");
  }
}

// An element or member value one level below a container at `depth`, into the place
// `slot()` gives. A scalar is read there directly; a container is read aside first,
// since it grows the scratch stack that place lives on.
template <class Slot>
bool TextReader::read_element(Slot slot, int depth) {
  // Release mode carries the depth as an argument; record mode ignores it and counts with enter()
  // and leave().
  const auto read = [this, depth](JsonValue& out) {
    return mode_ == Mode::release ? read_release_value(depth + 1, out) : read_value(out);
  };
  const int c = ws();
  if (c != '[' && c != '{') return read(slot());
  JsonValue value;
  if (!read(value)) return false;
  // The place is looked up only now, because a reference taken before the nested read could dangle
  // after the stack reallocates.
  slot() = std::move(value);
  return true;
}

// Lists and objects gather their elements on the reader's scratch stacks, which
// nested containers share above them, and move them out at the closing bracket into
// storage of exactly their size.
bool TextReader::read_list(JsonValue& out, int depth) {
  eat();
  // Everything from this height up belongs to this list. In `[1,[2,3]]` the outer list owns places
  // 0 and 1; the inner one starts at 2, moves 2 and 3 out and cuts the stack back to 2 before its
  // value goes into place 1.
  const std::size_t base = element_scratch_.size();
  bool first = true;
  bool ok = true;
  while (true) {
    int r = next_element(first);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    const std::size_t at = element_scratch_.size();
    element_scratch_.emplace_back();
    if (!read_element([this, at]() -> JsonValue& { return element_scratch_[at]; }, depth)) {
      ok = false;
      break;
    }
  }
  ok = end_seq(ok);
  if (ok) {
    const auto from = element_scratch_.begin() + static_cast<std::ptrdiff_t>(base);
    out.v_.emplace<JsonList>(std::make_move_iterator(from), std::make_move_iterator(element_scratch_.end()));
  }
  // Runs after a failure too, so an enclosing container never finds leftovers above its own
  // elements.
  element_scratch_.resize(base);
  return ok;
}

bool TextReader::read_object(JsonValue& out, int depth) {
  eat();
  const std::size_t base = member_scratch_.size();
  SeenNames seen;
  bool first = true;
  bool ok = true;
  bool in_order = true;
  while (true) {
    int r = next_key(first);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    eat();
    const std::size_t at = member_scratch_.size();
    // The name is read straight into the new member, so nothing is copied for it.
    if (!parse_string_body(member_scratch_.emplace_back().first)) {
      ok = false;
      break;
    }
    // Tested before the value is read, so the cursor has not gone past the repeated name's value
    // when the failure is raised.
    if (seen.repeats(member_scratch_, base)) {
      if (mode_ == Mode::release) {
        error("duplicate release JSON key");
      } else {
        unplaced("duplicate field `" + member_scratch_[at].first + "`");
      }
      ok = false;
      break;
    }
    // Compares neighbours only, which is enough to prove the whole sequence ordered. The names a,
    // b, c keep the flag; b followed by a clears it for good.
    in_order = in_order && (at == base || name_before(member_scratch_[at - 1].first, member_scratch_[at].first));
    if (!object_colon() ||
        !read_element([this, at]() -> JsonValue& { return member_scratch_[at].second; }, depth)) {
      ok = false;
      break;
    }
  }
  ok = end_map(ok);
  if (ok) {
    std::vector<JsonObject::Member>& members = out.v_.emplace<JsonObject>().members_;
    // Both branches leave the members in name order with no repeats; names that arrived in order
    // skip the sort.
    if (in_order) {
      const auto from = member_scratch_.begin() + static_cast<std::ptrdiff_t>(base);
      members.assign(std::make_move_iterator(from), std::make_move_iterator(member_scratch_.end()));
    } else {
      move_sorted(member_scratch_, base, members);
    }
  }
  member_scratch_.resize(base);
  return ok;
}

// `out` gets its container only after the closing bracket was read, so a failed list or object is
// not stored half built.
bool TextReader::read_value(JsonValue& out) {
  if (mode_ == Mode::release) return read_release_value(0, out);
  int c = ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  bool ok;
  if (c == '[' || c == '{') {
    if (!enter()) return false;
    ok = c == '[' ? read_list(out, 0) : read_object(out, 0);
    // Runs for a failed body as well, which keeps the depth count balanced.
    leave();
  } else {
    ok = read_scalar(c, out);
  }
  if (!ok) fix_position();
  return ok;
}

bool TextReader::read_release_value(int depth, JsonValue& out) {
  // `depth` is the number of containers around this value. One equal to the limit still passes,
  // and scalars are tested as well as containers.
  if (depth > kReleaseDepth) return error("release JSON depth exceeded");
  int c = ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  bool ok;
  if (c == '[') {
    ok = read_list(out, depth);
  } else if (c == '{') {
    ok = read_object(out, depth);
  } else {
    ok = read_scalar(c, out);
  }
  if (!ok) fix_position();
  return ok;
}

bool TextReader::skip_value() {
  const int c = ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '[' && c != '{') {
    // A scalar is read in full and dropped, since bad escapes, invalid UTF-8 and numbers out of
    // range have to fail here as well.
    JsonValue ignored;
    if (read_scalar(c, ignored)) return true;
    fix_position();
    return false;
  }
  // Syntax, texts and nesting are checked as anywhere else; nothing is kept, so
  // names repeated inside a skipped value are no concern of the reader.
  if (!enter()) return false;
  eat();
  const bool list = c == '[';
  bool first = true;
  bool ok = true;
  std::string name;
  while (ok) {
    const int r = list ? next_element(first) : next_key(first);
    // Zero means the closing bracket was reached and ends the loop as a success; a negative result
    // ends it as a failure.
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    if (!list) {
      eat();
      ok = parse_string_body(name) && object_colon();
    }
    // The recursion is bounded because each nested container passes through enter().
    ok = ok && skip_value();
  }
  ok = list ? end_seq(ok) : end_map(ok);
  leave();
  if (!ok) fix_position();
  return ok;
}

}  // namespace detail

// end() is tried only after a good value, and the error is taken while the reader still holds the
// cursor position.
Result<JsonValue, RecordParseError> parse_json_value(std::string_view text) {
  detail::TextReader reader(text, detail::TextReader::Mode::record);
  JsonValue value;
  if (!reader.read_value(value) || !reader.end()) return fail(reader.take_error());
  return value;
}

Result<JsonValue, RecordParseError> parse_release_json(std::string_view bytes) {
  // The mode changes how depth is counted and the wording for repeated keys and numbers out of
  // range; the grammar is the same.
  detail::TextReader reader(bytes, detail::TextReader::Mode::release);
  JsonValue value;
  if (!reader.read_value(value) || !reader.end()) return fail(reader.take_error());
  return value;
}

}  // namespace vorn::json
