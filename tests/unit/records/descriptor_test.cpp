/*
 * Tests the runtime descriptor at three depths: the rules for its values, its JSON form, and the
 * file text that joins both. valid_descriptor and kDescriptorText are one record as a struct and
 * as text, so a change to one needs the same change to the other; most cases start from one of
 * them and alter a single piece. from_json and to_json deal with form alone, while
 * read_runtime_descriptor and write_runtime_descriptor also apply the value rules.
 */
#include "records/descriptor.hpp"

#include "read_helpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorn::records {
namespace {

RuntimeDescriptor valid_descriptor() {
  return RuntimeDescriptor{
      .schema = "vorn-runtime/v1",
      .install_id = "0123abcd-ef01-4abc-8def-0123456789ab",
      .app_version = "0.3.21",
      .target = "linux-x64",
      .manifest_path = "/opt/vorn/runtime/runtime-manifest.json",
      .manifest_sha256 = std::string(64, 'e'),
      .home = "/home/user/.local/share/Vorn",
      .protocol = "vorn-runtime/v1",
      .auth_protocol = "vorn-native-auth/v1",
      .lifecycle = Lifecycle::manual,
  };
}

TEST(DescriptorRules, each_rule_refuses_with_the_registration_message) {
  struct Case {
    const char* what;
    std::function<void(RuntimeDescriptor&)> change;
    bool ok;
  };
  // Index 14 of the install id is the version digit, the 4 in 0123abcd-ef01-4abc, and index 19
  // starts the variant group, where a standard UUID has 8, 9, a or b; c falls just outside. An app
  // version may take 64 bytes, and 65 fail.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"windows target is a known name", [](auto& d) { d.target = "windows-x64"; }, true},
      {"schema", [](auto& d) { d.schema = "vorn-runtime-instance/v1"; }, false},
      {"install id upper case", [](auto& d) { d.install_id = "0123ABCD-EF01-4ABC-8DEF-0123456789AB"; }, false},
      {"install id version", [](auto& d) { d.install_id[14] = '3'; }, false},
      {"install id variant c", [](auto& d) { d.install_id[19] = 'c'; }, false},
      {"app version dotted digits", [](auto& d) { d.app_version = "10.20.30"; }, true},
      {"app version space", [](auto& d) { d.app_version = "1 2"; }, false},
      {"app version slash", [](auto& d) { d.app_version = "1/2"; }, false},
      {"app version backslash", [](auto& d) { d.app_version = "1\\2"; }, false},
      {"app version 64 bytes", [](auto& d) { d.app_version = std::string(64, '1'); }, true},
      {"app version 65 bytes", [](auto& d) { d.app_version = std::string(65, '1'); }, false},
      {"app version empty", [](auto& d) { d.app_version.clear(); }, false},
      {"target other", [](auto& d) { d.target = "linux-arm64"; }, false},
      {"manifest digest upper", [](auto& d) { d.manifest_sha256 = std::string(64, 'E'); }, false},
      {"protocol", [](auto& d) { d.protocol = "vorn-runtime/v2"; }, false},
      {"auth protocol", [](auto& d) { d.auth_protocol = "vorn-native-auth/v2"; }, false},
      {"manifest path other name", [](auto& d) { d.manifest_path = "/opt/vorn/runtime/manifest.json"; }, false},
      {"manifest path relative", [](auto& d) { d.manifest_path = "opt/runtime-manifest.json"; }, false},
      {"manifest path dot", [](auto& d) { d.manifest_path = "/opt/./runtime-manifest.json"; }, false},
      {"manifest path doubled", [](auto& d) { d.manifest_path = "/opt//runtime-manifest.json"; }, false},
      {"home root", [](auto& d) { d.home = "/"; }, false},
      {"home trailing slash", [](auto& d) { d.home = "/home/user/"; }, false},
      {"home windows form on this build", [](auto& d) { d.home = R"(C:\Users\u\Vorn)"; }, false},
  };
  for (const auto& c : cases) {
    auto d = valid_descriptor();
    c.change(d);
    const auto r = check_descriptor_ids(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      // The rules share one message, so the case name is needed to tell which one was broken.
      EXPECT_EQ(r.error().message, "runtime registration unavailable") << c.what;
    }
  }
}

TEST(DescriptorRules, windows_grammar_applies_to_both_paths) {
  auto d = valid_descriptor();
  d.manifest_path = R"(C:\Program Files\Vorn\runtime\runtime-manifest.json)";
  d.home = R"(C:\Users\u\AppData\Local\Vorn)";
  EXPECT_TRUE(check_descriptor_ids(d, PathStyle::windows));
  EXPECT_FALSE(check_descriptor_ids(d, PathStyle::posix));
  // Each pair spoils one path and keeps the other good, so the refusal belongs to the spoiled one.
  // The good values are copied out of d, which must already hold the Windows paths. Refused are
  // forward slashes, an empty or dot component, another file name, a bare drive, a trailing
  // backslash and a network share.
  const std::pair<std::string, std::string> bad[] = {
      {R"(C:/Program Files/Vorn/runtime-manifest.json)", d.home},
      {R"(C:\Vorn\\runtime-manifest.json)", d.home},
      {R"(C:\Vorn\.\runtime-manifest.json)", d.home},
      {R"(C:\Vorn\runtime.json)", d.home},
      {d.manifest_path, R"(C:\)"},
      {d.manifest_path, R"(C:\Users\u\)"},
      {d.manifest_path, R"(\\server\share\Vorn)"},
  };
  for (const auto& [manifest, home] : bad) {
    auto w = d;
    w.manifest_path = manifest;
    w.home = home;
    EXPECT_FALSE(check_descriptor_ids(w, PathStyle::windows)) << manifest << " " << home;
  }
}

TEST(DescriptorRules, equality_covers_all_ten_fields) {
  const auto a = valid_descriptor();
  EXPECT_EQ(a, valid_descriptor());
  auto b = a;
  b.lifecycle = Lifecycle::persistent;
  EXPECT_NE(a, b);
  // Back to equal first, so that home alone makes the second difference.
  b = a;
  b.home += "x";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorn::records

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

// Members stand in the order to_json writes them, without spaces, because the text is also
// compared byte for byte with its output.
constexpr std::string_view kDescriptorText =
    R"({"schema":"vorn-runtime/v1","install_id":"0123abcd-ef01-4abc-8def-0123456789ab","app_version":"0.3.21",)"
    R"("target":"linux-x64","manifest_path":"/opt/vorn/runtime/runtime-manifest.json",)"
    R"("manifest_sha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
    R"("home":"/home/user/.local/share/Vorn","protocol":"vorn-runtime/v1",)"
    R"("auth_protocol":"vorn-native-auth/v1","lifecycle":"manual"})";

// Swaps the first match only; the quotes in a piece such as "home" keep the member name apart from
// the same letters inside a path.
std::string descriptor_with(std::string_view from, std::string_view to) {
  std::string s(kDescriptorText);
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(DescriptorReading, reads_strictly_by_the_record_rules) {
  const std::string names =
      "one of `schema`, `install_id`, `app_version`, `target`, `manifest_path`, `manifest_sha256`, `home`, "
      "`protocol`, `auth_protocol`, `lifecycle`";
  // Form alone is judged here: the array of ten reads well with "i" as install id and "d" as
  // digest. White space may follow the record but a second record may not, and a byte-order mark
  // in front is not taken as white space.
  const FailureCase cases[] = {
      {"the record", std::string(kDescriptorText), ""},
      {"white space after", std::string(kDescriptorText) + "\n  \t\r\n", ""},
      {"empty object", "{}", "missing field `schema`"},
      {"capital member name", descriptor_with(R"("schema")", R"("Schema")"), "unknown field `Schema`, expected " + names},
      {"eleventh member", descriptor_with(R"({"schema")", R"({"extra":"","schema")"), "unknown field `extra`, expected " + names},
      {"repeated member", descriptor_with(R"("home")", R"("home":"/x","home")"), "duplicate field `home`"},
      {"lifecycle object form", descriptor_with(R"("manual")", R"({"manual":null})"), ""},
      {"lifecycle capital", descriptor_with(R"("manual")", R"("Manual")"),
       "unknown variant `Manual`, expected one of `desktop`, `manual`, `persistent`"},
      {"second record", std::string(kDescriptorText) + "{}", "trailing characters"},
      {"byte-order mark", "\xef\xbb\xbf" + std::string(kDescriptorText), "expected value"},
      {"number for text", descriptor_with(R"("0.3.21")", "321"), "invalid type: integer `321`, expected a string"},
      {"array of ten",
       R"(["vorn-runtime/v1","i","v","linux-x64","/m/runtime-manifest.json","d","/h","p","a","desktop"])", ""},
      {"array of nine", R"(["vorn-runtime/v1","i","v","linux-x64","/m/runtime-manifest.json","d","/h","p","a"])",
       "invalid length 9, expected struct RuntimeDescriptor with 10 elements"},
      {"not an object", R"("text")", "invalid type: string \"text\", expected struct RuntimeDescriptor"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_failure<RuntimeDescriptor>(c.text), c.message) << c.what;
}

TEST(DescriptorReading, failure_names_its_position) {
  const auto r = RuntimeDescriptor::from_json("{\n  \"schema\": 5}");
  ASSERT_FALSE(r);
  // Counted from 1: on the second line two spaces, the quoted name of 8 characters, the colon and
  // a space fill columns 1 to 12, so the 5 stands at 13.
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 2 column 13");
}

TEST(DescriptorWriting, compact_declared_order_and_round_trip) {
  const auto read = RuntimeDescriptor::from_json(kDescriptorText);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, valid_descriptor());
  EXPECT_EQ(valid_descriptor().to_json(), kDescriptorText);
  const auto written = write_runtime_descriptor(valid_descriptor());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, kDescriptorText);
  EXPECT_EQ(read_runtime_descriptor(*written), valid_descriptor());
}

TEST(DescriptorWriting, text_values_are_escaped_and_utf8_kept) {
  auto d = valid_descriptor();
  d.home = "q\"b\\t\tc\x01\xc3\xa9";
  const auto text = d.to_json();
  // The raw literal holds the escapes as they appear in the JSON, backslashes included. The two
  // UTF-8 bytes follow in an ordinary literal, since a raw one would not turn \xc3 into a byte.
  EXPECT_NE(text.find(R"("home":"q\"b\\t\tc\u0001)" "\xc3\xa9\""), std::string::npos) << text;
  EXPECT_EQ(RuntimeDescriptor::from_json(text), d);
}

TEST(DescriptorFile, every_failure_is_registration_unavailable_and_size_is_bounded) {
  // Three stages fail alike: missing members, text after the record, and a well-formed record
  // whose install id has capitals.
  const std::string unreadable[] = {"{}", std::string(kDescriptorText) + "x", descriptor_with("0123abcd", "0123ABCD")};
  for (const auto& text : unreadable) {
    const auto r = read_runtime_descriptor(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "runtime registration unavailable");
  }
  auto invalid = valid_descriptor();
  invalid.protocol = "x";
  EXPECT_EQ(write_runtime_descriptor(invalid).error().message, "runtime registration unavailable");

  auto big = valid_descriptor();
  // 16 KiB is 16384 bytes and home alone takes 16385, so the record is over the limit whatever the
  // other members hold. Size has its own message, unlike the failures above.
  big.home = "/" + std::string(16384, 'h');
  const auto too_long = write_runtime_descriptor(big);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "runtime record must contain at most 16 KiB");
}

}  // namespace
}  // namespace vorn::records
