/*
 * Feeds literal texts to parse_release_json and checks either the text written back from the
 * parsed value or the error message. A table covers name order, repeated keys, nesting, numbers,
 * white space and string content. The separate tests cover what the table doesn't show: empty
 * lists at the depth limit, the class a number is kept in, and the position in the full error
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vorn::json {
namespace {

// nested(2, "1") gives "[[1]]". The count must not be negative, because the cast would turn it
// into a huge length.
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

struct Row {
  const char* what;
  std::string text;
  const char* outcome;  // the canonical text read, or the failure message
};

TEST(ParseReleaseJson, table) {
  const Row rows[] = {
      {"object sorted by name", R"({"b":1,"a":{"d":[],"c":null}})", R"({"a":{"c":null,"d":[]},"b":1})"},
      {"repeated key", R"({"a":1,"a":1})", "duplicate release JSON key"},
      {"repeated key in a nested object", R"([{"k":{"x":1,"y":2,"x":3}}])", "duplicate release JSON key"},
      {"keys differing in case", R"({"a":1,"A":1})", R"({"A":1,"a":1})"},
      {"value inside 32 arrays", nested(32, "1"), nullptr},
      {"value inside 33 arrays", nested(33, "1"), "release JSON depth exceeded"},
      {"value inside 33 objects", [] {
         std::string t;
         for (int i = 0; i < 33; ++i) t += "{\"k\":";
         // As many closing braces as opened objects, so the text is well formed and depth is the
         // one thing that can fail it.
         return t + "1" + std::string(33, '}');
       }(), "release JSON depth exceeded"},
      {"a megabyte of brackets", std::string(1 << 20, '['), "release JSON depth exceeded"},
      {"number beyond a double", "[1e400]", "invalid number"},
      {"negative number beyond a double", "-1e400", "invalid number"},
      {"long integer beyond a double", std::string(400, '9'), "invalid number"},
      {"leading zero", "01", "invalid number"},
      {"minus alone", "-", "EOF while parsing a value"},
      {"fraction without digits", "1.]", "invalid number"},
      {"text after the value", "{} x", "trailing characters"},
      {"second value", "1 2", "trailing characters"},
      {"byte-order mark", "\xef\xbb\xbf{}", "expected value"},
      {"form feed is no white space", "\f1", "expected value"},
      {"four white space bytes", " \t\r\n[1]\r\n\t ", "[1]"},
      {"empty", "", "EOF while parsing a value"},
      {"raw control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"escapes decoded", R"("\u00e9\n")", "\"\xc3\xa9\\n\""},
      {"lone surrogate", R"("\udc00")", "invalid unicode code point"},
      {"not UTF-8", "\"\xc0\xaf\"", "invalid unicode code point"},
      {"trailing comma", "[1,]", "trailing comma"},
      {"bare word", "nope", "expected value"},
  };
  for (const Row& row : rows) {
    auto r = parse_release_json(row.text);
    // A null outcome asks only that the text parses. It has to be tested first, since the
    // comparisons below would read a string through the null pointer.
    if (row.outcome == nullptr) {
      EXPECT_TRUE(r) << row.what;
    } else if (r) {
      EXPECT_EQ(to_compact_text(*r), row.outcome) << row.what;
    } else {
      EXPECT_EQ(r.error().message, row.outcome) << row.what;
    }
  }
}

TEST(ParseReleaseJson, depth_counts_values_below_the_top) {
  // An empty list at depth 32 holds no value at depth 33.
  EXPECT_TRUE(parse_release_json(nested(33, "")));
  // The outermost list is at depth 0, so the 34th bracket opens a list at depth 33, which is
  // itself a value past the limit.
  EXPECT_FALSE(parse_release_json(nested(34, "")));
}

TEST(ParseReleaseJson, integers_keep_their_class_until_64_bits) {
  auto v = parse_release_json(
      "[0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,-9223372036854775809,1.0,1e2]");
  ASSERT_TRUE(v);
  const JsonList* l = v->as_list();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 8u);
  EXPECT_EQ((*l)[0], JsonValue(0));
  EXPECT_EQ((*l)[1], JsonValue(18446744073709551615ULL));
  // 2^64 is one more than an unsigned 64-bit integer holds, so it becomes a floating value; as a
  // power of two it is exact in a double.
  EXPECT_EQ((*l)[2], JsonValue::floating(18446744073709551616.0));
  EXPECT_EQ((*l)[3], JsonValue(-1));
  EXPECT_EQ((*l)[4], JsonValue::negative_integer(INT64_MIN));
  // One below INT64_MIN, so it no longer fits the negative class.
  EXPECT_EQ((*l)[5].number_class(), NumberClass::floating);
  EXPECT_EQ((*l)[6], JsonValue(1.0));
  EXPECT_EQ((*l)[7], JsonValue(100.0));
}

TEST(ParseReleaseJson, failures_carry_the_position_too) {
  auto r = parse_release_json("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "duplicate release JSON key at line 3 column 5");
}

}  // namespace
}  // namespace vorn::json
