/*
 * Pins the exact JSON text that record values produce and the way an optional mode is read. Most
 * tests turn a record into a value and compare its text with a literal, so a renamed or dropped
 * member fails here even if writer and reader still agree with each other. One test runs the other
 * way, from document text through the JSON parser to read_optional_mode and its error sentences.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/engine.hpp"
#include "records/handshake.hpp"
#include "records/manifest.hpp"

namespace vorn::records {
namespace {

// An absent mode is written as an explicit null, so the object has the same four members in both
// cases.
TEST(RecordValues, file_ref_always_carries_mode) {
  const FileRef bare{"vorn", 5, "ab", std::nullopt};
  EXPECT_EQ(json::to_compact_text(bare.to_json_value()), R"({"mode":null,"path":"vorn","sha256":"ab","size":5})");
  const FileRef with{"vorn", 5, "ab", 420};
  EXPECT_EQ(json::to_compact_text(with.to_json_value()), R"({"mode":420,"path":"vorn","sha256":"ab","size":5})");
}

// A row with an empty `failure` must read and give `mode`; in the other rows `mode` is ignored and
// the sentence is compared. That keeps a null, which reads as no mode, apart from a refusal.
TEST(RecordValues, read_optional_mode_takes_null_or_a_16_bit_integer) {
  struct Case {
    const char* document;
    std::optional<std::uint16_t> mode;
    std::string failure;  // empty: reads
  };
  // 65535 is the last value that fits and 65536 the first that does not. A whole number written
  // with a point or an exponent is still a floating point number: `4e2` is refused, and its
  // message shows the parsed 400.0, not the source text.
  const Case cases[] = {
      {"null", std::nullopt, ""},
      {"0", 0, ""},
      {"420", 420, ""},
      {"65535", 65535, ""},
      {"65536", std::nullopt, "invalid value: integer `65536`, expected u16"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u16"},
      {"420.0", std::nullopt, "invalid type: floating point `420.0`, expected u16"},
      {"4e2", std::nullopt, "invalid type: floating point `400.0`, expected u16"},
      {R"("420")", std::nullopt, "invalid type: string \"420\", expected u16"},
      {"[420]", std::nullopt, "invalid type: sequence, expected u16"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u16"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse_release_json(c.document);
    ASSERT_TRUE(value) << c.document;
    const auto mode = read_optional_mode(*value);
    if (c.failure.empty()) {
      ASSERT_TRUE(mode) << c.document << ": " << mode.error().message;
      EXPECT_EQ(*mode, c.mode) << c.document;
    } else {
      ASSERT_FALSE(mode) << c.document;
      EXPECT_EQ(mode.error().message, c.failure) << c.document;
    }
  }
}

// Sorting reaches nested objects too, so `mode` comes before `path` in `cli`. `schema`, first in
// the initializer, ends up near the end.
TEST(RecordValues, manifest_members_stand_in_name_order) {
  const RuntimeManifest m{
      .schema = "S", .app_version = "V", .target = RuntimeTarget::windows_x64, .source = {"G", "K"},
      .protocol = "P", .auth_protocol = "A", .cli = {"c", 1, "h", std::nullopt}, .daemon = {"d", 2, "i", 7},
      .resources = {{"r", 3, "j", std::nullopt}}, .engine_ticket = "E",
  };
  EXPECT_EQ(json::canonical_json(m.to_json_value()),
            R"({"app_version":"V","auth_protocol":"A","cli":{"mode":null,"path":"c","sha256":"h","size":1},)"
            R"("daemon":{"mode":7,"path":"d","sha256":"i","size":2},"engine_ticket":"E","protocol":"P",)"
            R"("resources":[{"mode":null,"path":"r","sha256":"j","size":3}],"schema":"S",)"
            R"("source":{"git_commit":"G","sdk_commit":"K"},"target":"windows-x64"})");
}

// The size is the largest unsigned 64-bit number and must appear digit for digit, with no rounding
// and no exponent.
TEST(RecordValues, browser_wire_members_stand_in_name_order) {
  const BrowserWire w{"131.0", "131.0.6778", "linux-x64", "/e", "/e/chrome", "2031-01-01T00:00:00Z",
                      18446744073709551615ull, true};
  EXPECT_EQ(json::to_compact_text(w.to_json_value()),
            R"({"chromium":"131.0.6778","default":true,"executable":"/e/chrome",)"
            R"("installed_at":"2031-01-01T00:00:00Z","path":"/e","size_bytes":18446744073709551615,)"
            R"("target":"linux-x64","version":"131.0"})");
}

// Only object members are sorted; the capabilities array keeps the order it was given. The request
// takes just the nonce, and handshake_request adds the protocol itself.
TEST(RecordValues, handshake_answer_and_request) {
  const Handshake h{"vorn-runtime/v1", "N", "I", "G", "V", "linux-x64", 4294967295u, "/h", "D",
                    "vorn-native-auth/v1", "vorn-launch/v1", {"auth.loopback", "engine.status"},
                    Lifecycle::persistent};
  EXPECT_EQ(json::to_compact_text(h.to_json_value()),
            R"({"app_version":"V","auth_protocol":"vorn-native-auth/v1",)"
            R"("capabilities":["auth.loopback","engine.status"],"daemon_sha256":"D",)"
            R"("engine_ticket":"vorn-launch/v1","generation":"G","home":"/h","install_id":"I",)"
            R"("lifecycle":"persistent","nonce":"N","pid":4294967295,"protocol":"vorn-runtime/v1",)"
            R"("target":"linux-x64"})");
  EXPECT_EQ(json::to_compact_text(handshake_request("abc")), R"({"nonce":"abc","protocol":"vorn-runtime/v1"})");
}

}  // namespace
}  // namespace vorn::records
