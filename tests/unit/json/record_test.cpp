/*
 * Reads and writes the fixture records and pins the exact results: values, failure messages and,
 * when reading text, the line and column. There are two ways in. from_json reads text directly and
 * reports a position, while from_value walks an already parsed value and is checked by its message
 * alone. There are also two ways out: to_json keeps the declared order, and to_json_value gives
 * members in name order. The columns are part of what is tested, so changing how far the reader
 * consumes text before it fails breaks these tests even when the message stays the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/enums.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "record_fixtures.hpp"

namespace vorn::json::testing {
namespace {

// Gives "read" on success, which no failure text equals, so a row that wrongly succeeds shows up
// as a plain mismatch.
template <class T>
std::string read_failure(std::string_view text) {
  auto r = T::from_json(text);
  return r ? std::string("read") : r.error().text();
}

// A complete Sample in 94 bytes. With " {}" added, the space is byte 95 and the brace byte 96, the
// column where the trailing text is reported.
constexpr const char* kSample =
    R"({"schema":"s","port":80,"enabled":true,"lifecycle":"desktop","endpoint":{"host":"h","port":1}})";

// `failure` is compared whole, position included, and `what` names the row when the comparison
// fails.
struct Row {
  const char* what;
  std::string text;
  std::string failure;
};

// Columns count the bytes of the line consumed when reading stopped: a failure found
// on looking at a byte counts that byte; one raised after a value (type, width,
// unknown and duplicate names) counts up to the end of that value or name; one
// raised at a closing bracket counts the bracket.
TEST(RecordReader, fails_each_rule_with_its_message_and_position) {
  // Reading stops at the first failure, and absent fields are looked for only at the closing
  // bracket. That is why {"port":"80"} reports the wrong type although `schema` is missing too. A
  // map or list in place of a text is refused before its bracket is consumed: in {"schema":{}} the
  // inner brace is byte 11 and the column is 10. A number is consumed first, so {"schema":5} gives
  // 11, the 5 itself.
  const Row rows[] = {
      {"required field absent", "{}", "missing field `schema` at line 1 column 2"},
      {"last required field absent", R"({"schema":"s","port":1,"enabled":true,"lifecycle":"manual"})",
       "missing field `endpoint` at line 1 column 59"},
      {"member seen twice, equal values", R"({"schema":"a","schema":"a"})",
       "duplicate field `schema` at line 1 column 22"},
      {"member names no field", R"({"Schema":"a"})",
       "unknown field `Schema`, expected one of `schema`, `port`, `enabled`, `lifecycle`, `endpoint` at line 1 column 9"},
      {"two-name list", R"({"endpoint":{"hots":"h"}})", "unknown field `hots`, expected `host` or `port` at line 1 column 19"},
      {"enumeration value is no value name", R"({"lifecycle":"Desktop"})",
       "unknown variant `Desktop`, expected one of `desktop`, `manual`, `persistent` at line 1 column 22"},
      {"integer for a text", R"({"schema":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"null for a text", R"({"schema":null})", "invalid type: null, expected a string at line 1 column 14"},
      {"map for a text", R"({"schema":{}})", "invalid type: map, expected a string at line 1 column 10"},
      {"sequence for a text", R"({"schema":[]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {"quoted number for u16", R"({"port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 12"},
      {"fraction for u16", R"({"port":80.0})", "invalid type: floating point `80.0`, expected u16 at line 1 column 12"},
      {"exponent for u16", R"({"port":8e1})", "invalid type: floating point `80.0`, expected u16 at line 1 column 11"},
      {"integer for a flag", R"({"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {"text for a record", R"({"endpoint":"h"})", "invalid type: string \"h\", expected struct Endpoint at line 1 column 15"},
      {"top level not a record", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"integer beyond u16", R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {"negative u16", R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"array form too short", R"(["s",1])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
      {"array form too long", R"(["s",1,true,"desktop",["h",1],2])", "trailing characters at line 1 column 31"},
      {"array form comma at end", R"(["s",1,true,"desktop",["h",1],])", "trailing comma at line 1 column 31"},
      {"text after the record", std::string(kSample) + " {}", "trailing characters at line 1 column 96"},
      {"text ends in a value", "", "EOF while parsing a value at line 1 column 0"},
      {"text ends in an object", R"({"schema":"s")", "EOF while parsing an object at line 1 column 13"},
      {"text ends in a string", R"({"schema":"s)", "EOF while parsing a string at line 1 column 12"},
      {"text ends in a list", R"(["s")", "EOF while parsing a list at line 1 column 4"},
      {"comma before a brace", R"({"schema":"s",})", "trailing comma at line 1 column 15"},
      {"no value", R"({"schema":x})", "expected value at line 1 column 11"},
      {"no colon", R"({"schema" "s"})", "expected `:` at line 1 column 11"},
      {"no comma in object", R"({"schema":"s" "port":1})", "expected `,` or `}` at line 1 column 15"},
      {"no comma in list", R"(["s" 1])", "expected `,` or `]` at line 1 column 6"},
      {"key not a string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"bad escape", R"({"schema":"\x"})", "invalid escape at line 1 column 13"},
      {"leading zero", R"({"port":01})", "invalid number at line 1 column 10"},
      {"number too large for a double", R"({"port":1e400})", "number out of range at line 1 column 13"},
      {"text not UTF-8", "{\"schema\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {"raw control character", "{\"schema\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"byte-order mark", "\xef\xbb\xbf" + std::string(kSample), "expected value at line 1 column 1"},
      {"second line", "{\n  \"schema\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
  };
  // A failing row does not stop the loop, so one run shows every row that differs.
  for (const Row& row : rows) EXPECT_EQ(read_failure<Sample>(row.text), row.failure) << row.what;
}

TEST(RecordReader, nesting_fails_at_level_128) {
  // The record's own brace is level 1, so 126 lists inside it make 127 levels, the deepest
  // accepted.
  std::string ok = R"({"data":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(Holder::from_json(ok));
  std::string deep = R"({"data":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The prefix {"data": takes 8 bytes and the 127th list bracket, which opens level 128, is byte
  // 135. The failure comes at that bracket, before the text is found to be otherwise well formed.
  EXPECT_EQ(read_failure<Holder>(deep), "recursion limit exceeded at line 1 column 135");
}

TEST(RecordReader, reads_object_and_array_forms_alike) {
  // White space and line ends after the record are no trailing characters.
  auto a = Sample::from_json(std::string(kSample) + "\n  \r\n\t");
  ASSERT_TRUE(a) << a.error().text();
  auto b = Sample::from_json(R"(["s",80,true,"desktop",["h",1]])");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, *b);
  // Comparing the two forms with each other would miss a mistake they share, so a few values are
  // checked against constants.
  EXPECT_EQ(a->endpoint, (Endpoint{"h", 1}));
  EXPECT_EQ(a->lifecycle, Lifecycle::desktop);
}

TEST(RecordReader, u16_takes_exactly_0_to_65535_integers) {
  EXPECT_EQ(Endpoint::from_json(R"({"host":"h","port":65535})")->port, 65535);
  EXPECT_EQ(Endpoint::from_json(R"({"host":"h","port":0})")->port, 0);
  EXPECT_FALSE(Endpoint::from_json(R"({"host":"h","port":1.0})"));
  // A negative zero is classed as floating, so it is refused by type and not by range, and it is
  // shown as `-0.0`.
  EXPECT_EQ(read_failure<Endpoint>(R"({"host":"h","port":-0})"),
            "invalid type: floating point `-0.0`, expected u16 at line 1 column 21");
}

TEST(RecordReader, enumeration_object_form) {
  // An enum value may also be an object with one member, whose name is the value and whose content
  // must be null.
  auto s = SetupArgs::from_json(R"({"home":"/h","lifecycle":{"persistent":null}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->lifecycle, Lifecycle::persistent);
  EXPECT_EQ(read_failure<SetupArgs>(R"({"home":"/h","lifecycle":{"persistent":1}})"),
            "invalid type: integer `1`, expected unit at line 1 column 40");
  // A second name is refused even though both are valid. The column is the end of the first null,
  // byte 39, before the comma.
  EXPECT_EQ(read_failure<SetupArgs>(R"({"home":"/h","lifecycle":{"manual":null,"desktop":null}})"),
            "expected value at line 1 column 39");
  // A number or a null is neither form of an enum, so it is refused at its first byte, here column
  // 26.
  EXPECT_EQ(read_failure<SetupArgs>(R"({"home":"/h","lifecycle":5})"), "expected value at line 1 column 26");
  EXPECT_EQ(read_failure<SetupArgs>(R"({"home":"/h","lifecycle":null})"), "expected value at line 1 column 26");
  EXPECT_EQ(read_failure<SetupArgs>(R"({"home":"/h","lifecycle":{"Manual":null}})"),
            "unknown variant `Manual`, expected one of `desktop`, `manual`, `persistent` at line 1 column 34");
  // The message for two names joins them with "or"; three or more are written as "one of" and a
  // list.
  EXPECT_EQ(read_failure<Instance>(R"({"target":"linux"})"),
            "unknown variant `linux`, expected `windows-x64` or `linux-x64` at line 1 column 17");
}

TEST(RecordReader, tagged_union_tag_may_stand_anywhere) {
  auto first = Pid::from_json(R"({"pid":1,"process_start":{"os":"linux","boot_id":"b","start_ticks":"7"}})");
  // With the tag last, the reader meets `boot_id` and `start_ticks` before it knows which variant
  // they belong to, and must still give the same record.
  auto last = Pid::from_json(R"({"pid":1,"process_start":{"boot_id":"b","start_ticks":"7","os":"linux"}})");
  // In the array form the tag is always the first element, and the variant's fields follow in
  // declared order.
  auto array = Pid::from_json(R"({"pid":1,"process_start":["linux","b","7"]})");
  ASSERT_TRUE(first && last && array) << (last ? "" : last.error().text());
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(*first, *array);
  EXPECT_EQ(std::get<ProcessStart::Linux>(first->process_start->value).start_ticks, "7");
  auto windows = Pid::from_json(R"({"process_start":{"creation_filetime":"133","os":"windows"},"pid":2})");
  ASSERT_TRUE(windows);
  EXPECT_EQ(std::get<ProcessStart::Windows>(windows->process_start->value).creation_filetime, "133");
}

TEST(RecordReader, tagged_union_failures) {
  // A bad tag is reported where it stands, but the variant's own fields are checked only once the
  // whole union object has been read. The position is then one byte past its closing brace: the
  // wrong `boot_id` value is byte 37, yet the column is 70. A missing tag is reported at the
  // closing brace itself. In the array form the tag is not counted, so ["linux","b"] has length 1
  // of 2.
  const Row rows[] = {
      {"unknown tag", R"({"pid":1,"process_start":{"os":"mac"}})",
       "unknown variant `mac`, expected `linux` or `windows` at line 1 column 36"},
      {"missing tag", R"({"pid":1,"process_start":{"boot_id":"b"}})", "missing field `os` at line 1 column 40"},
      {"second tag", R"({"pid":1,"process_start":{"os":"linux","os":"linux"}})",
       "duplicate field `os` at line 1 column 43"},
      {"missing variant field", R"({"pid":1,"process_start":{"boot_id":"b","os":"linux"}})",
       "missing field `start_ticks` at line 1 column 54"},
      {"field of the other variant", R"({"pid":1,"process_start":{"os":"windows","boot_id":"b"}})",
       "unknown field `boot_id`, expected `creation_filetime` at line 1 column 56"},
      {"number for a variant text", R"({"pid":1,"process_start":{"boot_id":1,"os":"linux","start_ticks":"t"}})",
       "invalid type: integer `1`, expected a string at line 1 column 70"},
      {"tag not a text", R"({"pid":1,"process_start":{"os":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 32"},
      {"scalar", R"({"pid":1,"process_start":5})",
       "invalid type: integer `5`, expected internally tagged enum ProcessStart at line 1 column 26"},
      {"null where null is refused", R"({"pid":1,"process_start":null})",
       "invalid type: null, expected internally tagged enum ProcessStart at line 1 column 29"},
      {"array form short", R"({"pid":1,"process_start":["linux","b"]})",
       "invalid length 1, expected struct variant ProcessStart::Linux with 2 elements at line 1 column 38"},
      {"array form long", R"({"pid":1,"process_start":["windows","1","2"]})", "trailing characters at line 1 column 41"},
  };
  for (const Row& row : rows) EXPECT_EQ(read_failure<Pid>(row.text), row.failure) << row.what;
}

TEST(RecordReader, defaults_fill_absent_members_and_short_arrays) {
  // The two fields left off the end take their defaults. With only "/h" the required `lifecycle`
  // is missing as well, so that array is refused, and the message gives the full count of 4.
  auto s = SetupArgs::from_json(R"(["/h","manual"])");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (SetupArgs{"/h", Lifecycle::manual, false, std::nullopt}));
  EXPECT_EQ(read_failure<SetupArgs>(R"(["/h"])"), "invalid length 1, expected struct Setup with 4 elements at line 1 column 6");
  // A default covers an absent member, not a null one: null is no boolean and is refused. The
  // optional text below accepts null and stays empty.
  EXPECT_EQ(read_failure<SetupArgs>(R"({"home":"/h","lifecycle":"manual","allow_downgrade":null})"),
            "invalid type: null, expected a boolean at line 1 column 56");
  auto with_null = SetupArgs::from_json(R"({"home":"/h","lifecycle":"manual","expect_registered":null})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->expect_registered);

  auto p = Prefs::from_json("{}");
  ASSERT_TRUE(p);
  // An empty object must equal a default-made Prefs, so the in-class initial values are the
  // defaults of the format.
  EXPECT_EQ(*p, Prefs{});
  auto arr = Prefs::from_json(R"(["light",null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->theme, Theme::light);
  EXPECT_TRUE(arr->check_updates);
  // Four values fill every field, so the fifth is refused at its own byte, column 23.
  EXPECT_EQ(read_failure<Prefs>(R"(["light",null,true,{},1])"), "trailing characters at line 1 column 23");
}

TEST(RecordReader, nested_map_of_records) {
  // Each map value is a record in its own right and may use either form: "stable" is an object
  // here and "beta" an array.
  auto p = Prefs::from_json(
      R"({"update_security":{"stable":{"sequence":3,"signed_digest":"d","clock_highwater_ms":-9223372036854775808},)"
      R"("beta":[1,"e",2]}})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->update_security.at("stable"), (Highwater{3, "d", INT64_MIN}));
  EXPECT_EQ(p->update_security.at("beta"), (Highwater{1, "e", 2}));
  EXPECT_EQ(read_failure<Prefs>(R"({"update_security":{"stable":{"sequence":3,"signed_digest":"d"}}})"),
            "missing field `clock_highwater_ms` at line 1 column 63");
  EXPECT_EQ(read_failure<Prefs>(R"({"update_security":{"stable":[3,"d"]}})"),
            "invalid length 2, expected struct Highwater with 3 elements at line 1 column 36");
  EXPECT_EQ(read_failure<Prefs>(R"({"update_security":{"stable":[3,"d",9223372036854775808]}})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 55");
  // The whole map may be left out, but a null in its place is refused, unlike the optional
  // `data_dir`.
  EXPECT_EQ(read_failure<Prefs>(R"({"update_security":null})"), "invalid type: null, expected a map at line 1 column 23");
  // Map keys are data and not field names, yet a repeated one is refused just the same, at the end
  // of the second name.
  EXPECT_EQ(read_failure<Prefs>(R"({"update_security":{"a":[1,"d",2],"a":[1,"d",2]}})"),
            "duplicate field `a` at line 1 column 37");
}

TEST(RecordReader, never_returns_a_partly_filled_record) {
  // The first fields read fine, the last fails: the caller gets the failure only.
  auto r = Sample::from_json(R"({"schema":"s","port":80,"enabled":true,"lifecycle":"desktop","endpoint":{"host":"h"}})");
  ASSERT_FALSE(r);
  // The sample's own `port` was given as 80, so the one missing is the endpoint's. The message
  // does not say which record it belongs to.
  EXPECT_EQ(r.error().message, "missing field `port`");
}

TEST(RecordWriter, writes_compact_in_declared_order_with_escapes) {
  Instance i;
  i.generation = "7";
  i.pid = 42;
  // The largest 64-bit value must come out digit for digit, which a detour through a double would
  // not keep.
  i.size = 18446744073709551615ULL;
  i.process_start.value = ProcessStart::Linux{"b\"\\\t\x01\xc3\xa9", "9"};
  i.capabilities = {"a", "b"};
  i.target = RuntimeTarget::linux_x64;
  EXPECT_EQ(i.to_json(),
            R"({"generation":"7","pid":42,"size":18446744073709551615,)"
            R"("process_start":{"os":"linux","boot_id":"b\"\\\t\u0001)" "\xc3\xa9" R"(","start_ticks":"9"},)"
            R"("capabilities":["a","b"],"mode":null,"target":"linux-x64"})");
  // An empty `process_start` vanishes from the output, whereas the empty `mode` above was written
  // as null.
  Pid p{5, std::nullopt};
  EXPECT_EQ(p.to_json(), R"({"pid":5})");
}

TEST(RecordWriter, values_hold_members_in_name_order) {
  Instance i;
  i.process_start.value = ProcessStart::Windows{"1"};
  i.mode = 420;
  // The members are sorted by name at every level, so the tag `os` comes after
  // `creation_filetime`, while to_json puts the tag first.
  EXPECT_EQ(to_compact_text(i.to_json_value()),
            R"({"capabilities":[],"generation":"","mode":420,"pid":0,)"
            R"("process_start":{"creation_filetime":"1","os":"windows"},"size":0,"target":"windows-x64"})");
}

TEST(RecordFromValue, walks_members_in_name_order) {
  // Both members are wrong; `boot_id` sorts first and is the one reported.
  auto v = parse_json_value(R"({"start_ticks":1,"os":"linux","boot_id":2})");
  ASSERT_TRUE(v);
  // In the text `start_ticks` comes first, so reading in text order would have named its value 1
  // instead of 2.
  auto r = ProcessStart::from_value(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `2`, expected a string");
}

TEST(RecordFromValue, kinds_widths_and_lengths) {
  // Returns the message alone, so the rows below have no line or column.
  auto read = [](const char* text) {
    auto v = parse_json_value(text);
    EXPECT_TRUE(v) << text;
    auto r = Endpoint::from_value(*v);
    return r ? std::string("read") : r.error().message;
  };
  EXPECT_EQ(read(R"({"host":"h","port":5})"), "read");
  EXPECT_EQ(read(R"({"host":"h","port":5.0})"), "invalid type: floating point `5.0`, expected u16");
  // The value keeps no trace of how the number was spelled: 5e0 and 5.0 give the same message.
  EXPECT_EQ(read(R"({"host":"h","port":5e0})"), "invalid type: floating point `5.0`, expected u16");
  EXPECT_EQ(read(R"({"host":"h","port":-5})"), "invalid value: integer `-5`, expected u16");
  EXPECT_EQ(read(R"({"host":"h","port":65536})"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read(R"({"host":"h","port":1,"zz":1})"), "unknown field `zz`, expected `host` or `port`");
  EXPECT_EQ(read(R"({})"), "missing field `host`");
  EXPECT_EQ(read(R"(["h"])"), "invalid length 1, expected struct Endpoint with 2 elements");
  // A list that is too long is refused by its full length, 3. Read from text, the same mistake is
  // reported as trailing characters at the first extra element.
  EXPECT_EQ(read(R"(["h",1,2])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"("h")"), "invalid type: string \"h\", expected struct Endpoint");

  // Forms may be mixed: the record is an array while the union inside it is an object. The null
  // stands for an empty `mode`, which still needs its place in the list.
  auto inst = parse_json_value(
      R"(["7",1,65536,{"os":"linux","boot_id":"b","start_ticks":"t"},[],null,"linux-x64"])");
  ASSERT_TRUE(inst);
  auto i = Instance::from_value(*inst);
  ASSERT_TRUE(i) << i.error().message;
  EXPECT_EQ(i->size, 65536u);
  EXPECT_FALSE(i->mode);
  EXPECT_TRUE(i->capabilities.empty());
  // One value short, and the last field has no default, so the list is refused even though the
  // values it does hold are valid.
  auto short_list = parse_json_value(R"(["7",1,65536,["linux","b","t"],[],null])");
  EXPECT_EQ(Instance::from_value(*short_list).error().message,
            "invalid length 6, expected struct Instance with 7 elements");
  auto null_list = parse_json_value(R"(["7",1,1,["windows","t"],null,null,"linux-x64"])");
  // The fifth value, `capabilities`, is a list and refuses null. The sixth, `mode`, is null as
  // well but may be, so it is not what the message is about.
  EXPECT_EQ(Instance::from_value(*null_list).error().message, "invalid type: null, expected a sequence");
}

TEST(SharedEnums, names_orders_and_unknown_variants) {
  EXPECT_EQ(lifecycle_as_str(Lifecycle::desktop), "desktop");
  EXPECT_EQ(lifecycle_as_str(Lifecycle::manual), "manual");
  EXPECT_EQ(lifecycle_as_str(Lifecycle::persistent), "persistent");
  // Pins the enumerators' order, so comparisons between lifecycles keep their meaning: desktop is
  // the lowest and persistent the highest.
  EXPECT_LT(Lifecycle::desktop, Lifecycle::manual);
  EXPECT_LT(Lifecycle::manual, Lifecycle::persistent);
  EXPECT_EQ(runtime_target_as_str(RuntimeTarget::windows_x64), "windows-x64");
  EXPECT_EQ(runtime_target_as_str(RuntimeTarget::linux_x64), "linux-x64");
  EXPECT_EQ(*lifecycle_from_name("manual"), Lifecycle::manual);
  // Names are matched with their exact letter case, and the error has the same words as the record
  // reader's, without a position.
  EXPECT_EQ(lifecycle_from_name("Desktop").error(),
            "unknown variant `Desktop`, expected one of `desktop`, `manual`, `persistent`");
  // The enumerator's spelling with an underscore is not its JSON name, which has a hyphen.
  EXPECT_EQ(runtime_target_from_name("linux_x64").error(),
            "unknown variant `linux_x64`, expected `windows-x64` or `linux-x64`");
}

}  // namespace
}  // namespace vorn::json::testing
