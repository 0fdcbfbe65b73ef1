// The pull reader's integers (unsigned 64-, 32- and 8-bit, signed 64-bit): their whole
// ranges and the record readers' refusals of anything else; its arrays and a record's
// array form.

#include "json/pull_reader.hpp"

#include "json/pull_object.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::json {
namespace {

// Selects which of the reader's integer methods a table row calls, and which variable its result
// is taken from.
enum class Width { u64, u32, u8, i64 };

TEST(PullReader, reads_integers_within_their_ranges_and_refuses_other_values) {
  struct Case {
    Width width;
    std::string text;
    std::optional<std::string> value;  // as written in decimal; none: refused with `error`
    // Compared as a prefix, so a row may leave out the end of a message, and an empty text accepts
    // whatever message the refusal carries, as for "01".
    std::string error;
  };
  // What counts as an integer is settled before the width is. 4294967296 is an integer too wide
  // for u32 and is reported as one, while 18446744073709551616 is past 64 bits and is reported as
  // floating point. For i64, 9223372036854775808 still fits an unsigned integer, but
  // -9223372036854775809 fits neither kind.
  const std::vector<Case> cases = {
      {Width::u64, "0", "0", ""},
      {Width::u64, " 18446744073709551615 ", "18446744073709551615", ""},
      {Width::u64, "18446744073709551616", std::nullopt, "invalid type: floating point"},
      {Width::u64, "-1", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {Width::u64, "1.5", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {Width::u64, "\"5\"", std::nullopt, "invalid type: string \"5\", expected u64"},
      {Width::u64, "01", std::nullopt, ""},
      {Width::u64, "", std::nullopt, "EOF while parsing a value"},
      {Width::u32, "4294967295", "4294967295", ""},
      {Width::u32, "4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {Width::u32, "-1", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {Width::u8, "0", "0", ""},
      {Width::u8, "255", "255", ""},
      {Width::u8, "256", std::nullopt, "invalid value: integer `256`, expected u8"},
      {Width::u8, "-1", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {Width::u8, "1.0", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
      {Width::u8, "null", std::nullopt, "invalid type: null, expected u8"},
      {Width::i64, "-9223372036854775808", "-9223372036854775808", ""},
      {Width::i64, "9223372036854775807", "9223372036854775807", ""},
      {Width::i64, "9223372036854775808", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
      {Width::i64, "-9223372036854775809", std::nullopt, "invalid type: floating point"},
      {Width::i64, "true", std::nullopt, "invalid type: boolean `true`, expected i64"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    PullReader reader(test.text);
    // The variables start at 7, a value no row expects, so a method that reports success without
    // storing anything is noticed.
    std::uint64_t u64 = 7;
    std::uint32_t u32 = 7;
    std::uint8_t u8 = 7;
    std::int64_t i64 = 7;
    const bool got = test.width == Width::u64   ? reader.read_unsigned(u64)
                     : test.width == Width::u32 ? reader.read_u32(u32)
                     : test.width == Width::u8  ? reader.read_u8(u8)
                                                : reader.read_signed(i64);
    // A number alone is not enough: end() must also find nothing but white space after it. It is
    // called only after a successful read, so the first failure is the one kept.
    const bool read = got && reader.end();
    // Fatal on a mismatch, because the branches below rely on it: the first reads `test.value`,
    // which must then be present.
    ASSERT_EQ(read, test.value.has_value());
    if (read) {
      const std::string value = test.width == Width::u64   ? std::to_string(u64)
                                : test.width == Width::u32 ? std::to_string(u32)
                                : test.width == Width::u8  ? std::to_string(u8)
                                                           : std::to_string(i64);
      EXPECT_EQ(value, *test.value);
    } else {
      EXPECT_TRUE(reader.failed());
      EXPECT_TRUE(reader.error().message.starts_with(test.error)) << reader.error().message;
    }
  }
}

// The unsigned integers of an array, or the reader's failure.
std::optional<std::vector<std::uint64_t>> numbers(const std::string& text, std::string& error) {
  // Shows the order of calls an array needs: begin_array once, next_element before each value,
  // end_array once, then end for the whole text. `error` is written only on failure, so the
  // caller's empty text survives a success.
  PullReader reader(text);
  std::vector<std::uint64_t> out;
  if (reader.begin_array("a sequence")) {
    bool first = true;
    // Above 0 means that an element follows, and 0 that the list has ended. Anything else is a
    // failure and also stops the loop.
    int e = 0;
    bool ok = true;
    while (ok && (e = reader.next_element(first)) > 0) ok = reader.read_unsigned(out.emplace_back());
    // end_array is told whether the loop ended at the closing bracket. For "[]" the first
    // next_element gives 0, so it gets true and the result is empty. For "[-1]" the value is
    // refused while `e` is still above 0, so it gets false and the numbers are dropped.
    if (reader.end_array(ok && e == 0) && reader.end()) return out;
  }
  error = reader.error().message;
  return std::nullopt;
}

TEST(PullReader, reads_arrays_element_by_element) {
  const struct {
    std::string text;
    std::optional<std::vector<std::uint64_t>> value;
    std::string error;
  } cases[] = {
      {"[]", std::vector<std::uint64_t>{}, ""},
      {" [ 1 , 2,3 ] ", std::vector<std::uint64_t>{1, 2, 3}, ""},
      {"[1,]", std::nullopt, "trailing comma"},
      {"[1 2]", std::nullopt, "expected `,` or `]`"},
      {"[1", std::nullopt, "EOF while parsing a list"},
      {"[-1]", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"{}", std::nullopt, "invalid type: map, expected a sequence"},
      {"[1] 2", std::nullopt, "trailing characters"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    std::string error;
    const auto got = numbers(test.text, error);
    // Compares optionals, so a refusal where values were expected fails as surely as wrong values
    // do.
    EXPECT_EQ(got, test.value);
    EXPECT_TRUE(error.starts_with(test.error)) << error;
  }
}

TEST(PullReader, reads_a_record_as_an_object_or_as_its_values_in_order) {
  // A key's place in this list is its index in `got` and its position in the array form.
  constexpr std::string_view keys[] = {"a", "b", "c"};
  const struct {
    std::string text;
    std::optional<std::vector<std::uint64_t>> value;  // a, b, c (0 when left out)
    std::string error;
  } cases[] = {
      {"[1,2,3]", std::vector<std::uint64_t>{1, 2, 3}, ""},
      {" [1, 2] ", std::vector<std::uint64_t>{1, 2, 0}, ""},
      {R"({"b":2,"a":1})", std::vector<std::uint64_t>{1, 2, 0}, ""},
      {"[1]", std::nullopt, "invalid length 1, expected struct Three with 3 elements"},
      {"[]", std::nullopt, "invalid length 0, expected struct Three with 3 elements"},
      {"[1,2,3,4]", std::nullopt, "trailing characters"},
      {R"({"a":1})", std::nullopt, "missing field `b`"},
      {R"({"a":1,"b":2,"d":4})", std::nullopt, "unknown field `d`"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct Three"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    PullReader reader(test.text);
    // Filled with zeros beforehand, so a `c` that is left out shows up as 0.
    std::vector<std::uint64_t> got(3, 0);
    // The mask 1 << 2 marks index 2, `c`, as one that may be absent, and the 2 after it is the
    // fewest values the array form may have. So "[1,2]" passes and "[1]" is refused, though the
    // message names all 3 elements.
    const bool read =
        read_object_or_tuple(
            reader, "struct Three", keys, 1u << 2, 2,
            [&](std::string_view key) -> Result<std::size_t> {
              // Turns a name into its index, or into the error the reader then reports. For
              // {"b":2,"a":1} the name `b` gives 1 and `a` gives 0, so the values land as 1, 2, 0
              // whatever their order in the text.
              for (std::size_t i = 0; i < std::size(keys); ++i) {
                if (keys[i] == key) return i;
              }
              return fail_msg("unknown field `" + std::string(key) + "`");
            },
            [&](std::size_t i) { return reader.read_unsigned(got[i]); }) &&
        reader.end();
    ASSERT_EQ(read, test.value.has_value()) << reader.error().message;
    if (read) {
      EXPECT_EQ(got, *test.value);
    } else {
      EXPECT_TRUE(reader.error().message.starts_with(test.error)) << reader.error().message;
    }
  }
}

}  // namespace
}  // namespace vorn::json
