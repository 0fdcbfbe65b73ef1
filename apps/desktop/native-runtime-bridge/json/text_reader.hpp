#pragma once

// Internal to the json module: the streaming reader under every text reader. It keeps
// the cursor, the nesting budget and the first failure. A failure is either placed
// (it has its position) or unplaced (raised by a record rule such as a missing field);
// an unplaced failure takes the position of the cursor when the enclosing value's
// reader finishes, which is where the caller sees reading stop.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace vorn::json::detail {

struct NumberToken {
  enum class Class : std::uint8_t { unsigned_integer, negative_integer, floating } cls{};
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "integer `-5`", "floating point `80.0`".
[[nodiscard]] std::string describe_number(const NumberToken& n);
// "string \"x\"" with the text quoted and escaped for display.
[[nodiscard]] std::string describe_string(std::string_view s);
// The expected-names list of "unknown field"/"unknown variant" messages.
[[nodiscard]] std::string expected_names(const std::string_view* names, std::size_t count, bool fields);

class TextReader {
 public:
  enum class Mode : std::uint8_t { record, release };

  TextReader(std::string_view text, Mode mode) noexcept;

  // Cursor. peek() is -1 at the end.
  [[nodiscard]] int peek() const noexcept {
    return idx_ < size_ ? static_cast<unsigned char>(data_[idx_]) : -1;
  }
  void eat() noexcept { ++idx_; }
  // Skips space, tab, LF, CR; returns peek(). Inline: it runs before every token.
  int ws() noexcept {
    while (idx_ < size_) {
      const auto c = static_cast<unsigned char>(data_[idx_]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++idx_;
    }
    return -1;
  }
  [[nodiscard]] std::size_t index() const noexcept { return idx_; }
  void seek(std::size_t index) noexcept { idx_ = index; }
  [[nodiscard]] std::string_view text() const noexcept { return {data_, size_}; }

  // Failures; each returns false so callers can `return r.error(...)`.
  // The category of a placed failure follows from its message: the end of the input
  // is Eof, a type or value refusal Data, anything else Syntax.
  bool fail_at(std::size_t offset, std::string message);
  // A placed failure of a record rule (a refused value): Data.
  bool data_error(std::string message);
  bool error(std::string message) { return fail_at(idx_, std::move(message)); }
  bool peek_error(std::string message) {
    return fail_at(idx_ < size_ ? idx_ + 1 : size_, std::move(message));
  }
  bool unplaced(std::string message);
  void fix_position() noexcept {
    if (failed_ && !placed_) {
      placed_ = true;
      err_offset_ = idx_;
    }
  }
  void unplace() noexcept { placed_ = false; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] RecordParseError take_error() const;

  // Nesting budget for a container that opens at the cursor (record mode).
  bool enter();
  void leave() noexcept { ++remaining_depth_; }

  // Grammar pieces.
  bool parse_ident(std::string_view rest);
  bool parse_string_body(std::string& out);  // the opening quote already eaten
  bool parse_number(bool positive, NumberToken& out);  // after the minus sign if any
  // "invalid type: <found>, expected <expected>" for the value at the cursor.
  bool peek_invalid_type(std::string_view expected);
  // 1 when an element/key follows (for keys the cursor stands on its quote), 0 at the
  // closing bracket/brace (not eaten), -1 on failure.
  int next_element(bool& first);
  int next_key(bool& first);
  bool object_colon();
  // The closing steps; run after a failed body too, keeping the body's failure.
  bool end_seq(bool body_ok);
  bool end_map(bool body_ok);
  bool end();  // only white space may follow

  // Any value into a JsonValue, by the rules of the reader's mode.
  bool read_value(JsonValue& out);
  // Skips one value, checking its syntax, its texts and its nesting but not its
  // member names (for held and ignored members).
  bool skip_value();

 private:
  struct Saved;
  bool end_seq_step();
  bool end_map_step();
  bool parse_escape(std::string& out);
  bool read_release_value(int depth, JsonValue& out);
  template <class Slot>
  bool read_element(Slot slot, int depth);
  bool read_list(JsonValue& out, int depth);
  bool read_object(JsonValue& out, int depth);
  bool read_scalar(int c, JsonValue& out);

  const char* data_;
  std::size_t size_;
  std::size_t idx_ = 0;
  Mode mode_;
  int remaining_depth_ = kRecordDepth + 1;

  // Elements and members of the lists and objects being read, innermost last.
  std::vector<JsonValue> element_scratch_;
  std::vector<JsonObject::Member> member_scratch_;

  bool failed_ = false;
  bool placed_ = false;
  std::size_t err_offset_ = 0;
  std::string err_message_;
  ParseCategory err_category_ = ParseCategory::Syntax;

  static constexpr int kRecordDepth = 127;
  static constexpr int kReleaseDepth = 32;
};

// One unsigned 64-bit integer at the cursor, refused as the record readers refuse
// it ("invalid value: integer `-1`, expected u64", a text's type error).
bool read_u64(TextReader& r, std::uint64_t& out);
// The same for an unsigned 8-bit, an unsigned 32-bit and a signed 64-bit integer
// ("expected u8", "u32", "i64").
bool read_u8(TextReader& r, std::uint8_t& out);
bool read_u32(TextReader& r, std::uint32_t& out);
bool read_i64(TextReader& r, std::int64_t& out);
// A unit variant: its name as a string, or an object of that one key whose value is
// null, which spends one level of the nesting budget. A name not among `names` fails
// with "unknown variant `x`, expected ...".
bool read_unit_variant(TextReader& r, const std::string_view* names, std::size_t count, std::size_t& index);

}  // namespace vorn::json::detail
