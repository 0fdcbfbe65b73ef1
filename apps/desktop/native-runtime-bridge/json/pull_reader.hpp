#pragma once

// A pull reader for records that hold secrets and read their own members: the caller
// walks objects key by key and reads each value by its type. Strings are read
// straight into secret buffers, their escapes resolved there, so no copy of a value
// passes through a std::string. Failures are those of the strict text reader (first
// failure kept, line and column of where reading stopped); every step after a failure
// fails too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "json/error.hpp"

namespace vorn::json {

namespace detail {
class TextReader;
}

class PullReader {
 public:
  explicit PullReader(std::string_view text);
  ~PullReader();
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;

  // Skips white space; true and consumed when the literal null stands there.
  bool null();
  // Skips white space; the next character, -1 at the end or after a failure.
  int peek();
  // Skips white space and opens an object; any other value is a type error naming
  // `expected` ("struct NativeGrant").
  bool begin_object(std::string_view expected);
  // 1 with the next key read (the cursor after its closing quote), 0 at the closing
  // brace, -1 on failure. `first` starts true for each object and is kept by the caller.
  int next_key(bool& first, std::string& key);
  // Skips white space and requires the ":" between key and value.
  bool colon();
  // The closing brace; run after a failed body too, which keeps the body's failure.
  bool end_object(bool body_ok);

  // Skips white space and opens an array; any other value is a type error naming
  // `expected`.
  bool begin_array(std::string_view expected);
  // 1 when an element follows (the cursor before it), 0 at the closing bracket, -1 on
  // failure. `first` starts true for each array and is kept by the caller.
  int next_element(bool& first);
  // The closing bracket; run after a failed body too, which keeps the body's failure.
  bool end_array(bool body_ok);

  // One JSON string into `out`; a value of another type is a type error.
  bool read_string(SecretText& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  // An integer from 0 to 2^64 - 1; a negative, fractional or larger number fails.
  bool read_unsigned(std::uint64_t& out);
  // An integer from 0 to 255.
  bool read_u8(std::uint8_t& out);
  // An integer from 0 to 2^32 - 1.
  bool read_u32(std::uint32_t& out);
  // An integer from -2^63 to 2^63 - 1.
  bool read_signed(std::int64_t& out);
  // A unit variant named by one of `names` (its position in `index`): the name as a
  // string, or an object of that one key with the value null, which counts as one
  // level of nesting.
  bool read_unit_variant(std::span<const std::string_view> names, std::size_t& index);
  // One value of any type, checked and dropped.
  bool skip_value();
  // Only white space may follow.
  bool end();

  // A failure at the cursor, and one that takes the position where the enclosing
  // object ends (a missing, repeated or unknown key); both are record rules, whose
  // errors have the category Data.
  bool fail(std::string message);
  bool fail_unplaced(std::string message);
  [[nodiscard]] bool failed() const noexcept;
  [[nodiscard]] RecordParseError error() const;

 private:
  bool open(char bracket, std::string_view expected);
  bool string_body(SecretText& out);
  bool escape(SecretText& out);
  std::unique_ptr<detail::TextReader> reader_;
};

}  // namespace vorn::json
