/*
 * Pins the exact text that values are written as, and the rules of the value types beneath it:
 * name order, replacement on insert, and number classes. Most values are built in code and
 * compared with literal text, so a change in spacing, order or escaping fails here. The last test
 * starts from text instead and goes through reader, writer and reader again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vorn::json {
namespace {

TEST(JsonValue, objects_sort_names_by_unsigned_bytes_prefix_first) {
  JsonObjectBuilder b;
  // Put in mixed order on purpose. The expected order is "" first, then B (0x42), a (0x61), ab, b,
  // and last the name starting with 0xC3, which would come before B if bytes were compared as
  // signed.
  b.put("b", 1).put("\xc3\xa9", 2).put("a", 3).put("ab", 4).put("B", 5).put("", 6);
  JsonValue v = std::move(b).finish();
  EXPECT_EQ(to_compact_text(v), "{\"\":6,\"B\":5,\"a\":3,\"ab\":4,\"b\":1,\"\xc3\xa9\":2}");
}

TEST(JsonValue, insert_replaces_and_drops_the_old_value) {
  JsonObject o;
  EXPECT_TRUE(o.insert("k", JsonValue("old")));
  // The result tells whether the name was new: true for the first insert, false when a value was
  // replaced.
  EXPECT_FALSE(o.insert("k", JsonValue(7)));
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(*o.find("k"), JsonValue(7));
  EXPECT_TRUE(o.erase("k"));
  EXPECT_TRUE(o.empty());
}

TEST(JsonValue, numbers_keep_three_classes) {
  // The value's sign picks the class, not the C++ type: a plain int 5 counts as unsigned.
  EXPECT_EQ(JsonValue(5).number_class(), NumberClass::unsigned_integer);
  EXPECT_EQ(JsonValue(-5).number_class(), NumberClass::negative_integer);
  EXPECT_EQ(JsonValue(5.0).number_class(), NumberClass::floating);
  // 5 and 5.0 are different values.
  EXPECT_NE(JsonValue(5), JsonValue(5.0));
}

struct EscapeCase {
  // A std::string with an explicit length can hold a zero byte; built from the bare literal it
  // would be empty.
  std::string input;
  std::string written;
};

TEST(JsonText, escapes_as_the_record_writers_do) {
  const EscapeCase cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\t", R"("\t")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.input), c.written) << c.written;
}

TEST(JsonText, floating_values_use_the_shortest_form) {
  // Whole numbers in plain digits keep ".0", which tells 80.0 from the integer 80. The form
  // changes with size: 1e15 is written out and 1e16 takes an exponent, as 1e-7 does while 0.0001
  // does not.
  const std::pair<double, const char*> cases[] = {
      {80.0, "80.0"},   {1.5, "1.5"},         {0.1, "0.1"},     {-0.0, "-0.0"},
      {1e300, "1e300"}, {1.5e300, "1.5e300"}, {1e-7, "1e-7"},   {0.0001, "0.0001"},
      {1e16, "1e16"},   {1e15, "1000000000000000.0"},         {18446744073709551616.0, "1.8446744073709552e19"},
      {123.456, "123.456"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(floating_text(v), text);
  // JSON has no number for infinity, so it is written as null and can't be read back as a number.
  EXPECT_EQ(to_compact_text(JsonValue(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, indented_text_is_the_settings_form) {
  JsonObjectBuilder inner;
  inner.put("sequence", 3).put("signed_digest", "d").put("clock_highwater_ms", -5);
  JsonObjectBuilder outer;
  outer.put("theme", "system").put("data_dir", nullptr).put("empty", JsonObject{}).put("list", JsonList{})
      .put("nested", JsonObjectBuilder().put("stable", std::move(inner).finish()).finish())
      .put("items", JsonList{JsonValue(1), JsonValue(true)});
  // Empty objects and lists stay on one line, filled ones take two spaces a level, and the text
  // ends with a line break.
  EXPECT_EQ(to_indented_text(std::move(outer).finish()),
            "{\n"
            "  \"data_dir\": null,\n"
            "  \"empty\": {},\n"
            "  \"items\": [\n"
            "    1,\n"
            "    true\n"
            "  ],\n"
            "  \"list\": [],\n"
            "  \"nested\": {\n"
            "    \"stable\": {\n"
            "      \"clock_highwater_ms\": -5,\n"
            "      \"sequence\": 3,\n"
            "      \"signed_digest\": \"d\"\n"
            "    }\n"
            "  },\n"
            "  \"theme\": \"system\"\n"
            "}\n");
}

TEST(JsonWriter, compact_text_reads_back_to_the_same_value) {
  const char* text = R"({"z":[1,-2,2.5,"x\u0001",null,true,false,{}],"a":{"b":[]},"n":18446744073709551615})";
  auto v = parse_json_value(text);
  ASSERT_TRUE(v) << v.error().text();
  std::string written = to_compact_text(*v);
  // Members come out by name at the top level while list items keep their order, and the largest
  // unsigned 64-bit integer keeps all its digits.
  EXPECT_EQ(written, R"({"a":{"b":[]},"n":18446744073709551615,"z":[1,-2,2.5,"x\u0001",null,true,false,{}]})");
  auto again = parse_json_value(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

}  // namespace
}  // namespace vorn::json
