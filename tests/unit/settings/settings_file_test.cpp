/*
 * Pins down the text form of the settings record in both directions, without touching a disk.
 * Records go through `settings_file_text` to exact expected text, and texts go through
 * `read_settings_text` to either a whole record or an exact failure message with its position.
 * `read_settings_value` applies the rules to JSON that is already parsed, where no position is
 * known. A run over random records ties writer and reader together: what one writes, the other
 * must read back unchanged. The last test covers the choice of the application identifier.
 */
#include <gtest/gtest.h>

#include <random>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "settings/app_settings.hpp"
#include "settings/location.hpp"

namespace vorn::desktop::settings {
namespace {

// A record with both update members away from their defaults, which is what makes the writer put
// them in the file.
AppSettings beta_with_stable_mark() {
  AppSettings s;
  s.update_channel = UpdateChannel::Beta;
  s.update_security["stable"] = {42, std::string(64, 'a'), 1735689600000};
  return s;
}

// `update_channel` and `update_security` are left out while they hold their defaults, so a default
// file has seven members and not nine.
TEST(SettingsFile, writes_the_default_record_as_seven_sorted_members) {
  EXPECT_EQ(settings_file_text(AppSettings{}),
            "{\n"
            "  \"check_updates\": true,\n"
            "  \"crash_reports\": true,\n"
            "  \"data_dir\": null,\n"
            "  \"first_run_completed\": false,\n"
            "  \"locale\": \"system\",\n"
            "  \"onboarding_dismissed\": false,\n"
            "  \"theme\": \"system\"\n"
            "}\n");
}

TEST(SettingsFile, writes_update_members_last_with_sorted_highwater_members) {
  // Inside a mark the members are sorted by name, so the clock comes first although the
  // initializer above gives the sequence first.
  EXPECT_EQ(settings_file_text(beta_with_stable_mark()),
            "{\n"
            "  \"check_updates\": true,\n"
            "  \"crash_reports\": true,\n"
            "  \"data_dir\": null,\n"
            "  \"first_run_completed\": false,\n"
            "  \"locale\": \"system\",\n"
            "  \"onboarding_dismissed\": false,\n"
            "  \"theme\": \"system\",\n"
            "  \"update_channel\": \"beta\",\n"
            "  \"update_security\": {\n"
            "    \"stable\": {\n"
            "      \"clock_highwater_ms\": 1735689600000,\n"
            "      \"sequence\": 42,\n"
            "      \"signed_digest\": \"" + std::string(64, 'a') + "\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(SettingsFile, writes_entries_in_key_order_escapes_texts_and_omits_stable) {
  AppSettings s;
  s.theme = Theme::Dark;
  s.locale = "q\"b\\t\t\x01\xc3\xa9";
  s.data_dir = "/home/u/Vorn Data";
  s.update_security["stable"] = {1, "s", -1};
  // The ends of both number ranges: the largest unsigned 64-bit sequence and the smallest signed
  // 64-bit clock. The clock is written as a subtraction because 9223372036854775808 does not fit
  // the signed type before the minus is applied.
  s.update_security["beta"] = {18446744073709551615u, "b", -9223372036854775807 - 1};
  const auto text = settings_file_text(s);
  EXPECT_NE(text.find(R"("data_dir": "/home/u/Vorn Data",)"), std::string::npos);
  EXPECT_NE(text.find("\"locale\": \"q\\\"b\\\\t\\t\\u0001\xc3\xa9\","), std::string::npos);
  // "stable" was inserted first, so finding "beta" ahead of it shows key order and not insertion
  // order.
  EXPECT_LT(text.find("\"beta\""), text.find("\"stable\""));
  EXPECT_NE(text.find("\"clock_highwater_ms\": -9223372036854775808,"), std::string::npos);
  EXPECT_NE(text.find("\"sequence\": 18446744073709551615,"), std::string::npos);
  EXPECT_EQ(text.find("update_channel"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(SettingsFile, public_form_has_the_seven_public_members) {
  AppSettings s = beta_with_stable_mark();
  s.data_dir = "/d";
  // The two public forms hold the same members in different order: `public_form_text` starts with
  // the theme, while `public_form` printed as compact JSON comes out sorted by name. The update
  // members set above appear in neither.
  EXPECT_EQ(public_form_text(s),
            R"({"theme":"system","locale":"system","data_dir":"/d","check_updates":true,)"
            R"("crash_reports":true,"first_run_completed":false,"onboarding_dismissed":false})");
  EXPECT_EQ(json::to_compact_text(public_form(AppSettings{})),
            R"({"check_updates":true,"crash_reports":true,"data_dir":null,"first_run_completed":false,)"
            R"("locale":"system","onboarding_dismissed":false,"theme":"system"})");
}

// The reading rules, one row per rule: the text, and either the record it gives or
// the failure text (the reader's message with its position).
TEST(SettingsFile, reads_whole_records_or_fails_with_the_readers_message) {
  const std::string nine =
      "`theme`, `locale`, `data_dir`, `check_updates`, `crash_reports`, `first_run_completed`, "
      "`onboarding_dismissed`, `update_security`, `update_channel`";
  AppSettings light_pt;
  light_pt.theme = Theme::Light;
  light_pt.locale = "pt-BR";
  AppSettings light;
  light.theme = Theme::Light;
  AppSettings with_marks;
  with_marks.update_security["beta"] = {3, "d", -7};
  // An empty digest, zero numbers and a key with a space are accepted, so the reader does not
  // judge what a mark contains.
  with_marks.update_security["x y"] = {0, "", 0};
  with_marks.update_channel = UpdateChannel::Beta;
  with_marks.data_dir = "  /spaces kept  ";

  // Either `record` is set and the text must read as exactly that record, or it is empty and
  // `failure` is the whole expected message.
  struct Case {
    std::string text;
    std::optional<AppSettings> record;
    std::string failure;
  };
  // Columns count from 1 and point at the last character read. In {"theme":"dark","colour":1} the
  // name "colour" fills columns 17 to 24, so the unknown field is reported at 24. A null locale
  // fills columns 11 to 14 and fails at 14, but a null theme fails at column 10, its first
  // character, because a theme must begin as a string or an object. An array is read by position,
  // and members missing at its end keep their defaults.
  const Case cases[] = {
      {"{}", AppSettings{}, ""},
      {"  {}\r\n\t ", AppSettings{}, ""},
      {R"({"theme":"dark","colour":1})", std::nullopt,
       "unknown field `colour`, expected one of " + nine + " at line 1 column 24"},
      {R"({"theme":"dark","theme":"dark"})", std::nullopt, "duplicate field `theme` at line 1 column 23"},
      {R"({"theme":"Dark"})", std::nullopt,
       "unknown variant `Dark`, expected one of `dark`, `light`, `system` at line 1 column 15"},
      {R"({"theme":{"light":null}})", light, ""},
      {R"({"theme":{"light":1}})", std::nullopt, "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"theme":null})", std::nullopt, "expected value at line 1 column 10"},
      {R"({"theme":5})", std::nullopt, "expected value at line 1 column 10"},
      {R"({"update_channel":"nightly"})", std::nullopt,
       "unknown variant `nightly`, expected `stable` or `beta` at line 1 column 27"},
      {R"({"data_dir":null})", AppSettings{}, ""},
      {R"({"locale":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 14"},
      {R"({"check_updates":0})", std::nullopt, "invalid type: integer `0`, expected a boolean at line 1 column 18"},
      {R"({"update_security":null})", std::nullopt, "invalid type: null, expected a map at line 1 column 23"},
      {"\xef\xbb\xbf{}", std::nullopt, "expected value at line 1 column 1"},
      {R"(["light","pt-BR"])", light_pt, ""},
      {R"(["light","system",null,true,true,false,false,{},"stable","extra"])", std::nullopt,
       "trailing characters at line 1 column 58"},
      {R"("settings")", std::nullopt,
       "invalid type: string \"settings\", expected struct AppSettings at line 1 column 10"},
      {R"({} {})", std::nullopt, "trailing characters at line 1 column 4"},
      {R"({"update_security":{"stable":{"sequence":1,"signed_digest":"d"}}})", std::nullopt,
       "missing field `clock_highwater_ms` at line 1 column 63"},
      {R"({"update_security":{"stable":{"sequence":1,"signed_digest":"d","clock_highwater_ms":1,"x":2}}})",
       std::nullopt,
       "unknown field `x`, expected one of `sequence`, `signed_digest`, `clock_highwater_ms` at line 1 column 89"},
      {R"({"update_security":{"stable":[1]}})", std::nullopt,
       "invalid length 1, expected struct UpdateHighwater with 3 elements at line 1 column 32"},
      {R"({"update_security":{"stable":{"sequence":-1,"signed_digest":"d","clock_highwater_ms":1}}})",
       std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"update_security":{"s":[1,"d",9223372036854775808]}})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50"},
      {R"({"update_channel":{"beta":null},"update_security":{"beta":[3,"d",-7],"x y":{"clock_highwater_ms":0,"signed_digest":"","sequence":0}},"data_dir":"  /spaces kept  "})",
       with_marks, ""},
  };
  for (const auto& c : cases) {
    const auto read = read_settings_text(c.text);
    if (c.record) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *c.record) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.failure) << c.text;
    }
  }
}

// Here null for the theme is reported as a wrong type, unlike in the text reader, which stops at
// the first character and expects a value.
TEST(SettingsFile, reads_a_merged_public_form_without_positions) {
  struct Case {
    std::string json;
    std::string failure;
  };
  const Case cases[] = {
      {R"({"check_updates":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"theme":"blue"})", "unknown variant `blue`, expected one of `dark`, `light`, `system`"},
      {R"({"locale":null})", "invalid type: null, expected a string"},
      // A parsed null is a value of the wrong type, not a missing one.
      {R"({"theme":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse_json_value(c.json);
    ASSERT_TRUE(value);
    const auto read = read_settings_value(*value);
    ASSERT_FALSE(read) << c.json;
    // Compares the bare message and not `text()`, since a parsed value carries no line or column.
    EXPECT_EQ(read.error().message, c.failure) << c.json;
  }
  // Null is valid for `data_dir` alone among the members tried here, where it means no folder is
  // chosen.
  const auto ok = read_settings_value(*json::parse_json_value(R"({"theme":"dark","data_dir":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->theme, Theme::Dark);
}

// Draws values from the edges more often than a plain random choice would, so that escapes, empty
// texts and number limits turn up within a few hundred records.
AppSettings random_record(std::mt19937_64& rng) {
  // Gives 0 to n - 1, so `n` must be above zero.
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  const std::string texts[] = {"", "system", "pt-BR", "a\"b\\c", "\t\n\r\x01\x1f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                               "  spaced  ", "/home/u/data", "\x7f"};
  AppSettings s;
  // The bound 3 matches the three themes dark, light and system, and 2 below matches the two
  // channels. A value added to either enum is not drawn until its bound grows.
  s.theme = static_cast<Theme>(pick(3));
  s.locale = texts[pick(std::size(texts))];
  // An empty or spaced folder can be drawn, and the reader must keep it as it is; turning a blank
  // one into none is done by the store's update.
  if (pick(2)) s.data_dir = texts[pick(std::size(texts))];
  s.check_updates = pick(2);
  s.crash_reports = pick(2);
  s.first_run_completed = pick(2);
  s.onboarding_dismissed = pick(2);
  s.update_channel = static_cast<UpdateChannel>(pick(2));
  // Draws up to three marks. Two draws of the same key leave one entry, the later one, so the map
  // may end up smaller than the number drawn.
  for (std::uint64_t i = pick(4); i > 0; --i) {
    const std::int64_t clocks[] = {0, -1, 1, INT64_MIN, INT64_MAX, static_cast<std::int64_t>(rng())};
    const std::uint64_t sequences[] = {0, 1, UINT64_MAX, rng()};
    s.update_security[texts[pick(std::size(texts))]] = {sequences[pick(4)], texts[pick(std::size(texts))],
                                                        clocks[pick(6)]};
  }
  return s;
}

TEST(SettingsFile, reads_back_every_record_it_writes) {
  // The fixed seed gives the same 500 records on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 500; ++i) {
    const auto record = random_record(rng);
    const auto text = settings_file_text(record);
    const auto read = read_settings_text(text);
    ASSERT_TRUE(read) << text << read.error().text();
    ASSERT_EQ(*read, record) << text;
    // Writing the record again must give the same bytes, which also catches an ordering or
    // escaping that depends on how the record was built.
    ASSERT_EQ(settings_file_text(*read), text);
  }
}

TEST(SettingsLocation, takes_the_identifier_from_the_configuration_or_the_built_in_one) {
  EXPECT_EQ(app_identifier("{\r\n  \"identifier\": \"org.example.x\"\r\n}"), "org.example.x");
  // Empty, malformed, non-object, wrongly typed and missing input all fall back to the built-in
  // identifier without an error.
  for (std::string_view config : {"", "not json", "[]", R"({"identifier":5})", R"({"productName":"Vorn"})"}) {
    EXPECT_EQ(app_identifier(config), "com.vorn.desktop") << config;
  }
}

}  // namespace
}  // namespace vorn::desktop::settings
