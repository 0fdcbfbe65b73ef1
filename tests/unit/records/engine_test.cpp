/*
 * Covers the engine records in three parts: the digest list, the version texts, and the inventory
 * and browser list read from JSON. The first two take raw text and answer with a map or nothing,
 * or with yes or no. The JSON records are read in two steps, parse_release_json first and
 * from_value on its result, so their members are visited in name order rather than in the order of
 * the text. Small builders paste JSON fragments into a full document, which lets a row change one
 * value and compare the resulting message.
 */
#include "records/engine.hpp"

#include "json/reader.hpp"
#include "read_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

// Two different digests of the right length, so that a digest attached to the wrong name shows up.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// An empty result and no result are different answers: a lone line feed gives an empty set of
// sums, while an empty text is refused.
TEST(EngineSums, reads_digest_lines_or_nothing) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<EngineSums> sums;
  };
  // A line is 64 lower-case hex digits, two spaces, a name and a line feed, and the last line
  // needs its line feed too. The expected entries put the name first, the reverse of the line. A
  // repeated name is refused even when both digests agree, and one bad line makes the whole text
  // fail instead of being skipped.
  const Case cases[] = {
      {"two lines", kA + "  chrome\n" + kB + "  locales/en-US.pak\n",
       EngineSums{{"chrome", kA}, {"locales/en-US.pak", kB}}},
      {"blank lines between", "\n" + kA + "  chrome\n\n\n" + kB + "  lib.so\n", EngineSums{{"chrome", kA}, {"lib.so", kB}}},
      {"only a line feed", "\n", EngineSums{}},
      {"empty", "", std::nullopt},
      {"no final line feed", kA + "  chrome", std::nullopt},
      {"carriage return line ends", kA + "  chrome\r\n", std::nullopt},
      {"one space", kA + " chrome\n", std::nullopt},
      {"digest 63", std::string(63, 'a') + "  chrome\n", std::nullopt},
      {"digest 65", std::string(65, 'a') + "  chrome\n", std::nullopt},
      {"digest upper", std::string(64, 'A') + "  chrome\n", std::nullopt},
      {"same name twice", kA + "  chrome\n" + kA + "  chrome\n", std::nullopt},
      {"blank in the name", kA + "  chr ome\n", std::nullopt},
      {"two pairs of spaces", kA + "  chr  ome\n", std::nullopt},  // the name keeps a space
      {"three spaces", kA + "   chrome\n", std::nullopt},          // the name begins with one
      {"absolute name", kA + "  /chrome\n", std::nullopt},
      {"dot dot", kA + "  ../chrome\n", std::nullopt},
      {"not utf-8", kA + "  chr\xffome\n", std::nullopt},
      {"empty name", kA + "  \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_engine_sums(c.text), c.sums) << c.what;
}

TEST(EngineVersions, upstream_version_then_the_build_number) {
  // Four dotted runs of ASCII digits, the exact marker and one more run of digits. The length rows
  // sit on the limit: 6 bytes of prefix, 51 digits and 7 bytes of suffix make 64, and one digit
  // more makes 65. In the row with two markers the build number would be "5-vorn.6", which is not
  // all digits.
  const std::pair<std::string, bool> cases[] = {
      {"131.0.6778.86-vorn.2", true},
      {"0131.00.6778.86-vorn.0002", true},  // leading zeros
      {"1.2.3.4-vorn.5-vorn.6", false},     // split at the first marker
      {"131.0.6778-vorn.2", false},
      {"131.0.6778.86.1-vorn.2", false},
      {"131.0..86-vorn.2", false},
      {"131.0.6778.86-vorn.", false},
      {"131.0.6778.86-vorn.2b", false},
      {"131.0.6778.86-Vorn.2", false},
      {"131.0.6778.86", false},
      {"131.0.6778.86-vorn.2 ", false},
      {"0.0.0.0-vorn.0", true},
      {"1.2.3.-vorn.1", false},
      {"1.2.3.\xd9\xa3-vorn.1", false},  // a non-ASCII digit
      {"1.2.3." + std::string(51, '4') + "-vorn.5", true},  // 64 bytes
      {"1.2.3." + std::string(52, '4') + "-vorn.5", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_engine_version(text), ok) << text;
  // This text is 106 bytes long, so the limit of 64 belongs to is_engine_version and not to the
  // check of the upstream part.
  EXPECT_TRUE(is_chromium_version("1." + std::string(100, '2') + ".3.4"));  // no limit of its own
  // Too few parts, too many parts, an empty part at either end, a letter and a trailing space are
  // each refused.
  for (const char* text : {"1.2.3", "1.2.3.4 ", "1.2.3.4.", ".1.2.3", "1.2.3.a", "1.2.3.4.5", ""}) {
    EXPECT_FALSE(is_chromium_version(text)) << text;
  }
}

using testing::value_failure;

// Must stay above kInventoryList, which copies it while the globals are being initialised; within
// one source file that happens in order of definition.
const std::string kArchive = R"({"file":"engine.tar.zst","size":5,"sha256":"aa"})";
const std::string kFileText = R"({"path":"chrome","size":3,"sha256":"bb","mode":493})";

// The arguments are pasted in as raw JSON, so a string has to bring its own quotes and a number
// can be given in a form such as 1.0. The files argument is what goes between the brackets; an
// empty one selects kFileText, so this builder cannot produce an empty file list.
std::string inventory(std::string_view proof_revision = "1", std::string_view binary = R"("chrome")",
                      std::string_view files = "") {
  return R"({"schema":"vorn-engine-installed-files/v1","proof_revision":)" + std::string(proof_revision) +
         R"(,"version":"1.0","chromium":"131","target":"linux-x64","release_manifest_sha256":"cc","archive":)" +
         kArchive + R"(,"binary":)" + std::string(binary) + R"(,"directories":["locales"],"files":[)" +
         (files.empty() ? kFileText : std::string(files)) + "]}";
}

// The same record as inventory() with its defaults, written by position in declared order, the
// nested file included. The two are compared below, so a change to one needs the same change to
// the other.
const std::string kInventoryList = R"(["vorn-engine-installed-files/v1",1,"1.0","131","linux-x64","cc",)" + kArchive +
                                   R"(,"chrome",["locales"],[["chrome",3,"bb",493]]])";

// Builds one entry of the browser list. As in inventory(), the arguments are raw JSON, which is
// how a row can pass a number where a string belongs.
std::string wire(std::string_view version, std::string_view chromium, std::string_view size = "1",
                 std::string_view dflt = "true") {
  return R"({"version":)" + std::string(version) + R"(,"chromium":)" + std::string(chromium) +
         R"(,"target":"linux-x64","path":"/e","executable":"/e/chrome","installed_at":"t","size_bytes":)" +
         std::string(size) + R"(,"default":)" + std::string(dflt) + "}";
}

TEST(EngineReading, inventory_from_a_parsed_document) {
  // The row of nine cuts the list at its last ",[[", where the files begin. The integer rows sit
  // at the edges of their types: 4294967295 still fits u32 and 65536 is one above u16. A number
  // written with a point or exponent counts as floating point even when it is whole, so 1e3 is
  // refused as 1000.0. In object form mode may be absent or null; in list form its place must be
  // filled, if only with null.
  const testing::FailureCase cases[] = {
      {"object form", inventory(), ""},
      {"list of ten", kInventoryList, ""},
      {"list of nine", kInventoryList.substr(0, kInventoryList.rfind(",[[")) + "]", "invalid length 9, expected struct Inventory with 10 elements"},
      {"list of eleven", kInventoryList.substr(0, kInventoryList.size() - 1) + ",1]",
       "invalid length 11, expected fewer elements in array"},
      {"extra member", inventory().substr(0, inventory().size() - 1) + R"(,"signed":true})",
       "unknown field `signed`, expected one of `schema`, `proof_revision`, `version`, `chromium`, `target`, "
       "`release_manifest_sha256`, `archive`, `binary`, `directories`, `files`"},
      {"binary as an archive", inventory("1", kArchive), "invalid type: map, expected a string"},
      {"revision 0", inventory("0"), ""},
      {"revision max", inventory("4294967295"), ""},
      {"revision above", inventory("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"revision negative", inventory("-1"), "invalid value: integer `-1`, expected u32"},
      {"revision 1.0", inventory("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"file without mode", inventory("1", R"("chrome")", R"({"path":"chrome","size":3,"sha256":"bb"})"), ""},
      {"file mode null", inventory("1", R"("chrome")", R"({"path":"chrome","size":3,"sha256":"bb","mode":null})"), ""},
      {"file mode 65536", inventory("1", R"("chrome")", R"({"path":"chrome","size":3,"sha256":"bb","mode":65536})"),
       "invalid value: integer `65536`, expected u16"},
      {"file list of three", inventory("1", R"("chrome")", R"(["chrome",3,"bb"])"),
       "invalid length 3, expected struct EngineFile with 4 elements"},
      {"file list with null", inventory("1", R"("chrome")", R"(["chrome",3,"bb",null])"), ""},
      {"file size max", inventory("1", R"("chrome")", R"(["chrome",18446744073709551615,"bb",null])"), ""},
      {"file size 1e3", inventory("1", R"("chrome")", R"(["chrome",1e3,"bb",null])"),
       "invalid type: floating point `1000.0`, expected u64"},
      {"file size 5.0", inventory("1", R"("chrome")", R"(["chrome",5.0,"bb",null])"),
       "invalid type: floating point `5.0`, expected u64"},
      {"file size negative", inventory("1", R"("chrome")", R"(["chrome",-5,"bb",null])"),
       "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_failure<Inventory>(c.text), c.message) << c.what;

  // Parsing is dereferenced unchecked, so the text given here has to be valid JSON.
  const auto object = Inventory::from_value(*json::parse_release_json(inventory()));
  ASSERT_TRUE(object);
  EXPECT_EQ(Inventory::from_value(*json::parse_release_json(kInventoryList)), *object);
  EXPECT_EQ(object->files, (std::vector<EngineFile>{{"chrome", 3, "bb", 493}}));
  // A null mode must arrive as an empty optional and not as 0, which would be a mode of its own.
  const auto no_mode = Inventory::from_value(
      *json::parse_release_json(inventory("1", R"("chrome")", R"({"path":"chrome","size":3,"sha256":"bb","mode":null})")));
  ASSERT_TRUE(no_mode);
  EXPECT_FALSE(no_mode->files[0].mode);
}

TEST(EngineReading, browsers_reply_from_a_parsed_body) {
  // In the array form the outer list is the reply and the inner one its items. The row with two
  // numbers reports 2, the chromium value, although version comes first in the text. A boolean is
  // not converted from 1 or from the text "true", and a size of 5.0 is not rounded to 5.
  const testing::FailureCase cases[] = {
      {"one entry", R"({"items":[)" + wire(R"("1")", R"("131")") + "]}", ""},
      {"empty list", R"({"items":[]})", ""},
      {"array form", R"([[]])", ""},
      {"items an object", R"({"items":)" + wire(R"("1")", R"("131")") + "}", "invalid type: map, expected a sequence"},
      {"entry as a list", R"({"items":[["1","131","t","/e","/e/c","t",1,false]]})", ""},
      {"numbers in name order", R"({"items":[)" + wire("1", "2") + "]}",
       "invalid type: integer `2`, expected a string"},  // chromium comes before version
      {"size max", R"({"items":[)" + wire(R"("1")", R"("131")", "18446744073709551615") + "]}", ""},
      {"size 5.0", R"({"items":[)" + wire(R"("1")", R"("131")", "5.0") + "]}",
       "invalid type: floating point `5.0`, expected u64"},
      {"default as 1", R"({"items":[)" + wire(R"("1")", R"("131")", "1", "1") + "]}",
       "invalid type: integer `1`, expected a boolean"},
      {"default as text", R"({"items":[)" + wire(R"("1")", R"("131")", "1", R"("true")") + "]}",
       "invalid type: string \"true\", expected a boolean"},
      {"unknown member sorting last", R"({"items":[],"zzz":1})", "unknown field `zzz`, expected `items`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_failure<BrowsersReply>(c.text), c.message) << c.what;

  // Both spellings must give the same empty reply, not merely read without error.
  EXPECT_EQ(BrowsersReply::from_value(*json::parse_release_json("[[]]")),
            BrowsersReply::from_value(*json::parse_release_json(R"({"items":[]})")));
}

TEST(EngineReading, missing_members_are_reported_in_declared_order) {
  // archive and binary are both missing; archive is declared first.
  const std::string doc = R"({"schema":"s","proof_revision":1,"version":"v","chromium":"c","target":"t",)"
                          R"("release_manifest_sha256":"r","directories":[],"files":[]})";
  // One message names one member: reading stops at the first gap and says nothing of binary.
  EXPECT_EQ(value_failure<Inventory>(doc), "missing field `archive`");
}

}  // namespace
}  // namespace vorn::records
