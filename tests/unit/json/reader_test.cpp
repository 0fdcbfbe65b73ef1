#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"

namespace vorn::json {
namespace {

std::string failure(std::string_view text) {
  auto r = parse_json_value(text);
  return r ? std::string("ok: ") + to_compact_text(*r) : r.error().text();
}

TEST(ParseJsonValue, reports_syntax_failures_with_position) {
  EXPECT_EQ(failure("\xef\xbb\xbf{}"), "expected value at line 1 column 1");
  EXPECT_EQ(failure("{\"a\":1}x"), "trailing characters at line 1 column 8");
  EXPECT_EQ(failure("{\"a\":1,\"a\":1}"), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(failure("[1,]"), "trailing comma at line 1 column 4");
  EXPECT_EQ(failure("{\"a\":1,}"), "trailing comma at line 1 column 8");
  EXPECT_EQ(failure("[1 2]"), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(failure("{\"a\" 1}"), "expected `:` at line 1 column 6");
  EXPECT_EQ(failure("{\"a\":1 \"b\"}"), "expected `,` or `}` at line 1 column 8");
  EXPECT_EQ(failure("{1:2}"), "key must be a string at line 1 column 2");
  EXPECT_EQ(failure("\"\\q\""), "invalid escape at line 1 column 3");
  EXPECT_EQ(failure("01"), "invalid number at line 1 column 2");
  EXPECT_EQ(failure("1e999"), "number out of range at line 1 column 5");
  EXPECT_EQ(failure("\"a\nb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
  EXPECT_EQ(failure("\"\xff\""), "invalid unicode code point at line 1 column 3");
  EXPECT_EQ(failure(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(failure("{"), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(failure("[1"), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(failure("\"ab"), "EOF while parsing a string at line 1 column 3");
  EXPECT_EQ(failure("\n  nul"), "EOF while parsing a value at line 2 column 5");
  EXPECT_EQ(failure(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  // Columns count bytes, not characters; a carriage return is a byte of its line.
  EXPECT_EQ(failure("[\"\xc3\xa9\" x]"), "expected `,` or `]` at line 1 column 7");
  EXPECT_EQ(failure("{\r\n\"a\":1,\r\n}"), "trailing comma at line 3 column 1");
  EXPECT_EQ(failure("[1,\n\n  2,\n  x]"), "expected value at line 4 column 3");
}

// Every failure carries one of the reader's fixed messages: a broken literal is no
// value, and an escape that names half a surrogate pair decodes to no code point.
TEST(ParseJsonValue, broken_literals_and_surrogate_escapes_use_the_fixed_messages) {
  EXPECT_EQ(failure("nope"), "expected value at line 1 column 2");
  EXPECT_EQ(failure("[tru]"), "expected value at line 1 column 5");
  EXPECT_EQ(failure("{\"a\":falsy}"), "expected value at line 1 column 10");
  EXPECT_EQ(failure(R"("\udc00")"), "invalid unicode code point at line 1 column 7");
  EXPECT_EQ(failure(R"("\ud83dx")"), "invalid unicode code point at line 1 column 8");
  EXPECT_EQ(failure(R"("\ud83d\n")"), "invalid unicode code point at line 1 column 9");
  EXPECT_EQ(failure(R"("\ud83d\u0041")"), "invalid unicode code point at line 1 column 13");
  EXPECT_EQ(parse_release_json("nope").error().message, "expected value");
  EXPECT_EQ(parse_release_json(R"("\udc00")").error().message, "invalid unicode code point");
}

// Strings are scanned many bytes at a time: a byte that ends or breaks a string is
// found, with the same message at the same column, wherever it falls in a long text.
TEST(ParseJsonValue, long_strings_fail_and_read_alike_at_every_position) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a');
    const std::string after(40 - at, 'b');
    const std::string column = " at line 1 column " + std::to_string(at + 2);
    EXPECT_EQ(failure("\"" + before + '\x01' + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string" + column)
        << at;
    EXPECT_EQ(failure("\"" + before + "\\q" + after + "\""),
              "invalid escape at line 1 column " + std::to_string(at + 3))
        << at;
    // The text is checked once its closing quote is reached; the end has no quote.
    EXPECT_EQ(failure("\"" + before + "\x7f\xff" + after + "\""), "invalid unicode code point at line 1 column 44")
        << at;
    EXPECT_EQ(failure("\"" + before + "\xc3\xa9" + after), "EOF while parsing a string at line 1 column 43") << at;
    const auto read = parse_json_value("[\"" + before + "\\\"\xc3\xa9\\\"" + after + "\"]");
    ASSERT_TRUE(read) << at;
    EXPECT_EQ(*read->as_list()->front().as_text(), before + "\"\xc3\xa9\"" + after) << at;
  }
}

TEST(ParseJsonValue, accepts_127_levels_and_only_four_white_space_bytes) {
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_value(deep));
  EXPECT_TRUE(parse_json_value(" \t\r\n{}\n  "));
  EXPECT_FALSE(parse_json_value("\f{}"));
  EXPECT_FALSE(parse_json_value("{}\v"));
}

TEST(ParseJsonValue, repeated_names_are_found_in_large_objects_too) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto ok = parse_json_value(text + "\"last\":0}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_object()->size(), 41u);
  EXPECT_EQ(parse_json_value(text + "\"k3\":0}").error().message, "duplicate field `k3`");
  EXPECT_EQ(parse_release_json(text + "\"k39\":0}").error().message, "duplicate release JSON key");
}

TEST(ParseJsonValue, big_integers_become_floating_values) {
  auto v = parse_json_value("[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-0]");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->as_list());
  const JsonList& l = *v->as_list();
  EXPECT_EQ(l[0].number_class(), NumberClass::unsigned_integer);
  EXPECT_EQ(l[1].number_class(), NumberClass::floating);
  EXPECT_EQ(l[2].number_class(), NumberClass::negative_integer);
  EXPECT_EQ(l[3].number_class(), NumberClass::floating);
  EXPECT_EQ(l[4].number_class(), NumberClass::floating);
}

TEST(ParseJsonValue, decodes_escapes_and_surrogate_pairs) {
  auto v = parse_json_value(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, JsonValue("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(parse_json_value(R"("\ud83d")"));
  EXPECT_FALSE(parse_json_value(R"("\ude00")"));
}

// Objects of every size across the small-object sort and the in-place repeat search
// (16 earlier members), with names that share lengths and first bytes, prefixes, the
// empty name and bytes above 0x7F: members come out in unsigned byte order, and a
// repeat of each earlier name is refused where it is read.
TEST(ParseJsonValue, objects_of_every_size_sort_their_members_and_refuse_repeats) {
  const std::vector<std::string> pool = {"zz", "b", "\xc3\xa9", "ab", "a", "", "ba", "aa", "\x7f", "abc",
                                         "za", "\xc3\xa8", "B", "b\xc3\xa9", "bb", "~", "ac", "ca", "cb", "a\x7f"};
  for (std::size_t n = 1; n <= pool.size(); ++n) {
    std::string text = "{";
    JsonObject expected;
    for (std::size_t i = 0; i < n; ++i) {
      text += (i ? "," : "") + quote_text(pool[i]) + ":" + std::to_string(i);
      expected.insert(pool[i], JsonValue(static_cast<unsigned>(i)));
    }
    auto read = parse_json_value(text + "}");
    ASSERT_TRUE(read) << n << ": " << read.error().text();
    ASSERT_TRUE(read->is_object());
    EXPECT_EQ(*read->as_object(), expected) << n;
    EXPECT_TRUE(std::is_sorted(read->as_object()->begin(), read->as_object()->end(),
                               [](const auto& a, const auto& b) { return name_less(a.first, b.first); }))
        << n;
    for (std::size_t j = 0; j < n; ++j) {
      const std::string repeated = text + "," + quote_text(pool[j]);
      const std::string column = " at line 1 column " + std::to_string(repeated.size());
      EXPECT_EQ(failure(repeated + ":0}"), "duplicate field `" + pool[j] + "`" + column) << n << " " << j;
      auto release = parse_release_json(repeated + ":0}");
      ASSERT_FALSE(release) << n << " " << j;
      EXPECT_EQ(release.error().text(), "duplicate release JSON key" + column) << n << " " << j;
    }
  }
}

}  // namespace
}  // namespace vorn::json
