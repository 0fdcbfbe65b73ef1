/*
 * Walks JSON text one step at a time on top of detail::TextReader, which holds the cursor, the
 * nesting depth and the first failure. A caller opens an object or array, alternates between keys
 * or elements and value reads, closes it, and finally calls end(). String values are decoded here,
 * not in TextReader, so that their bytes go straight into a SecretText. Reading steps test
 * failed() first, so a caller may chain them and look at the error once.
 */
#include "json/pull_reader.hpp"

#include "json/text.hpp"
#include "json/text_reader.hpp"

namespace vorn::json {
namespace {

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point's UTF-8 bytes, continuation bytes filled from the end.
void push_utf8(SecretText& out, std::uint32_t cp) {
  // Indexed by byte count, so a one-byte character gets no marker bits. U+20AC takes three bytes:
  // the loop stores AC, then 82, leaving 2, and the lead becomes E0 | 2 = E2.
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  const std::size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  char bytes[4];
  for (std::size_t i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  bytes[0] = static_cast<char>(kLead[n] | cp);
  out.append(std::string_view(bytes, n));
  // These bytes are a piece of the secret, so the stack copy is wiped once appended.
  secure_zero(bytes, sizeof bytes);
}

}  // namespace

PullReader::PullReader(std::string_view text)
    : reader_(std::make_unique<detail::TextReader>(text, detail::TextReader::Mode::record)) {}

// Defined here because the header only declares TextReader, and unique_ptr needs the complete type
// to delete it.
PullReader::~PullReader() = default;

// False has two meanings: another value stands there, with nothing but white space passed, or a
// word starting with "n" was not null, which is a failure. failed() tells them apart.
bool PullReader::null() {
  if (reader_->failed() || reader_->ws() != 'n') return false;
  reader_->eat();
  return reader_->parse_ident("ull");
}

int PullReader::peek() { return reader_->failed() ? -1 : reader_->ws(); }

bool PullReader::open(char bracket, std::string_view expected) {
  detail::TextReader& r = *reader_;
  if (r.failed()) return false;
  const int c = r.ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != bracket) return r.peek_invalid_type(expected);
  // Counts one nesting level, which end_object or end_array gives back. Call those only after a
  // successful begin, or the depth goes out of balance.
  if (!r.enter()) return false;
  r.eat();
  return true;
}

bool PullReader::begin_object(std::string_view expected) { return open('{', expected); }

int PullReader::next_key(bool& first, std::string& key) {
  detail::TextReader& r = *reader_;
  if (r.failed()) return -1;
  const int k = r.next_key(first);
  if (k <= 0) return k;
  r.eat();
  // Keys go into a plain std::string, so only values get the secret handling.
  return r.parse_string_body(key) ? 1 : -1;
}

bool PullReader::colon() { return !reader_->failed() && reader_->object_colon(); }

bool PullReader::end_object(bool body_ok) {
  detail::TextReader& r = *reader_;
  const bool ok = r.end_map(body_ok && !r.failed());
  // The level is given back even when the body failed. Position fixing comes after the closing
  // attempt because a fail_unplaced error takes its line and column from there.
  r.leave();
  if (!ok) r.fix_position();
  return ok;
}

bool PullReader::begin_array(std::string_view expected) { return open('[', expected); }

int PullReader::next_element(bool& first) { return reader_->failed() ? -1 : reader_->next_element(first); }

bool PullReader::end_array(bool body_ok) {
  detail::TextReader& r = *reader_;
  const bool ok = r.end_seq(body_ok && !r.failed());
  r.leave();
  if (!ok) r.fix_position();
  return ok;
}

bool PullReader::read_string(SecretText& out, std::string_view expected) {
  detail::TextReader& r = *reader_;
  if (r.failed()) return false;
  const int c = r.ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != '"') return r.peek_invalid_type(expected);
  r.eat();
  return string_body(out);
}

// Starts just after the opening quote and appends to `out` without clearing it; a failure leaves
// the part decoded so far. Plain stretches are copied whole: for ab\ncd it appends "ab", lets
// escape() add the line feed, then starts a new run at "cd".
bool PullReader::string_body(SecretText& out) {
  detail::TextReader& r = *reader_;
  const std::string_view text = r.text();
  std::size_t i = r.index();
  std::size_t run = i;
  bool high = false;
  while (true) {
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i;
    }
    out.append(text.substr(run, i - run));
    // The scan moves only the local index, so the cursor must catch up before an error is placed
    // or escape() reads on.
    r.seek(i);
    if (i >= text.size()) return r.error("EOF while parsing a string");
    const char c = text[i];
    r.eat();
    if (c == '"') {
      // Only raw bytes from 0x80 up can break UTF-8, as escapes are encoded by push_utf8; pure
      // ASCII input skips the check.
      if (high && !is_valid_utf8(out.view())) return r.error("invalid unicode code point");
      return true;
    }
    if (c != '\\') return r.error("control character (\\u0000-\\u001F) found while parsing a string");
    if (!escape(out)) return false;
    i = run = r.index();
  }
}

// Entered with the cursor just after the backslash; on success it stands after the whole escape,
// both halves of a surrogate pair included.
bool PullReader::escape(SecretText& out) {
  detail::TextReader& r = *reader_;
  const int c = r.peek();
  if (c < 0) return r.error("EOF while parsing a string");
  r.eat();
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
    default: return r.error("invalid escape");
  }
  // Reads four hex digits, so 00e9 gives 0xE9. With fewer than four characters left the cursor
  // goes to the end and the error is an end of input; a bad digit is reported only after all four
  // are consumed.
  auto hex4 = [&r](std::uint32_t& v) {
    const std::string_view text = r.text();
    if (text.size() - r.index() < 4) {
      r.seek(text.size());
      return r.error("EOF while parsing a string");
    }
    bool ok = true;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(r.peek());
      ok = ok && d >= 0;
      v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
      r.eat();
    }
    return ok || r.error("invalid escape");
  };
  std::uint32_t high = 0;
  if (!hex4(high)) return false;
  // Half a surrogate pair decodes to no code point: the text would not be UTF-8.
  if (high >= 0xDC00 && high <= 0xDFFF) return r.error("invalid unicode code point");
  if (high < 0xD800 || high > 0xDBFF) {
    push_utf8(out, high);
    return true;
  }
  for (const char want : {'\\', 'u'}) {
    if (r.peek() < 0) return r.error("EOF while parsing a string");
    const bool same = r.peek() == want;
    r.eat();
    if (!same) return r.error("invalid unicode code point");
  }
  std::uint32_t low = 0;
  if (!hex4(low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return r.error("invalid unicode code point");
  // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 is
  // U+1F600.
  push_utf8(out, (((high - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
  return true;
}

bool PullReader::read_bool(bool& out) {
  detail::TextReader& r = *reader_;
  if (r.failed()) return false;
  const int c = r.ws();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c != 't' && c != 'f') return r.peek_invalid_type("a boolean");
  r.eat();
  // The first letter is already consumed and picks the rest of the word; `out` is written only
  // once the whole word matched.
  if (!r.parse_ident(c == 't' ? "rue" : "alse")) return false;
  out = c == 't';
  return true;
}

bool PullReader::read_unsigned(std::uint64_t& out) { return !reader_->failed() && detail::read_u64(*reader_, out); }

bool PullReader::read_u8(std::uint8_t& out) { return !reader_->failed() && detail::read_u8(*reader_, out); }

bool PullReader::read_u32(std::uint32_t& out) { return !reader_->failed() && detail::read_u32(*reader_, out); }

bool PullReader::read_unit_variant(std::span<const std::string_view> names, std::size_t& index) {
  return !reader_->failed() && detail::read_unit_variant(*reader_, names.data(), names.size(), index);
}

bool PullReader::read_signed(std::int64_t& out) { return !reader_->failed() && detail::read_i64(*reader_, out); }

bool PullReader::skip_value() { return !reader_->failed() && reader_->skip_value(); }

bool PullReader::end() { return !reader_->failed() && reader_->end(); }

bool PullReader::fail(std::string message) { return reader_->data_error(std::move(message)); }

bool PullReader::fail_unplaced(std::string message) { return reader_->unplaced(std::move(message)); }

bool PullReader::failed() const noexcept { return reader_->failed(); }

RecordParseError PullReader::error() const { return reader_->take_error(); }

}  // namespace vorn::json
