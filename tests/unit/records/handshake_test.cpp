/*
 * Checks the handshake answer in two layers: Handshake::from_json judges member names and types,
 * and handshake_capabilities_ok judges whether the capability list is the agreed set. An answer
 * with an empty list or a strange target therefore still reads. The reading rows are edits of one
 * good answer, kAnswer, made by two small helpers. The same text is the expected output of the
 * writing test, so it serves as both input and reference.
 */
#include "records/handshake.hpp"

#include "json/writer.hpp"
#include "read_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::records {
namespace {

// Returns a fresh vector at each call, so a case can alter its copy without touching the constant
// or the other cases.
std::vector<std::string> written() { return {kHandshakeCapabilities.begin(), kHandshakeCapabilities.end()}; }

TEST(HandshakeCapabilities, client_accepts_the_seven_names_each_once_in_any_order) {
  // Spells the names out, so that a change to the constant fails here; the cases below are derived
  // from the constant and would follow it.
  EXPECT_EQ(written(), (std::vector<std::string>{"auth.loopback", "auth.device_code", "auth.install", "engine.status",
                                                 "engine.install", "profiles.managed", "automation.scoped"}));
  struct Case {
    const char* what;
    std::vector<std::string> list;
    bool ok;
  };
  auto reversed = written();
  std::reverse(reversed.begin(), reversed.end());
  auto repeated = written();
  // Overwrites the last name with the first. The list still has seven entries that are all known,
  // so neither a count nor a lookup of each entry would notice the missing name.
  repeated[6] = repeated[0];
  auto missing = written();
  missing.pop_back();
  auto eighth = written();
  // All seven names are present here; the list is refused for the extra one.
  eighth.push_back("engine.ticket");
  auto renamed = written();
  renamed[3] = "Engine.status";
  const Case cases[] = {
      {"as written", written(), true},   {"other order", reversed, true},    {"one repeated", repeated, false},
      {"one missing", missing, false},   {"an eighth", eighth, false},       {"case differs", renamed, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_capabilities_ok(c.list), c.ok) << c.what;
}

}  // namespace
}  // namespace vorn::records

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

// The members stand in name order without any blanks, because the writing test compares its output
// with this text byte for byte. A new member has to go in at its sorted place.
constexpr std::string_view kAnswer =
    R"({"app_version":"0.3.21","auth_protocol":"vorn-native-auth/v1","capabilities":["auth.loopback",)"
    R"("auth.device_code","auth.install","engine.status","engine.install","profiles.managed","automation.scoped"],)"
    R"("daemon_sha256":"dd","engine_ticket":"vorn-launch/v1","generation":"g","home":"/h","install_id":"i",)"
    R"("lifecycle":"manual","nonce":"n","pid":4242,"protocol":"vorn-runtime/v1","target":"linux-x64"})";

// Replaces the first occurrence, so the searched part must be specific: "g" with its quotes hits
// the generation value and not a letter inside a name.
std::string answer_with(std::string_view from, std::string_view to) {
  std::string s(kAnswer);
  const auto at = s.find(from);
  // ASSERT_NE cannot be used in a function that returns a value. If the part is not found, the
  // replace below throws std::out_of_range, which ends the test after this message.
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Takes the text as an argument, unlike answer_with, so that calls can be nested to remove several
// parts.
std::string without(std::string s, std::string_view part) {
  const auto at = s.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  return s.erase(at, part.size());
}

TEST(HandshakeReading, reads_the_thirteen_members_strictly) {
  // With both nonce and engine_ticket gone the message names nonce, which is declared earlier
  // though it sorts later. The empty-list row computes the text from the opening bracket up to and
  // including the closing one and replaces it. The null row moves the old list under the key x to
  // keep the JSON well formed; the null comes first in the text and is what gets reported. A
  // lifecycle is also read from an object with the variant as its key and null as its value.
  const FailureCase cases[] = {
      {"the answer", std::string(kAnswer), ""},
      {"no engine ticket", answer_with(R"("engine_ticket":"vorn-launch/v1",)", ""), "missing field `engine_ticket`"},
      {"no nonce and no ticket", without(without(std::string(kAnswer), R"("engine_ticket":"vorn-launch/v1",)"),
                                         R"("nonce":"n",)"),
       "missing field `nonce`"},
      {"fourteenth member", answer_with(R"("target")", R"("zone":"","target")"),
       "unknown field `zone`, expected one of `protocol`, `nonce`, `install_id`, `generation`, `app_version`, "
       "`target`, `pid`, `home`, `daemon_sha256`, `auth_protocol`, `engine_ticket`, `capabilities`, `lifecycle`"},
      {"pid max", answer_with("4242", "4294967295"), ""},
      {"pid above", answer_with("4242", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"pid negative", answer_with("4242", "-1"), "invalid value: integer `-1`, expected u32"},
      {"pid fraction", answer_with("4242", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"pid text", answer_with("4242", R"("4242")"), "invalid type: string \"4242\", expected u32"},
      {"generation number", answer_with(R"("g")", "5"), "invalid type: integer `5`, expected a string"},
      {"generation digits", answer_with(R"("g")", R"("5")"), ""},
      {"other target reads", answer_with("linux-x64", "solaris-sparc"), ""},
      {"capabilities empty", answer_with(std::string(kAnswer).substr(std::string(kAnswer).find("[\"auth"),
                                                                       std::string(kAnswer).find("],") + 1 -
                                                                           std::string(kAnswer).find("[\"auth")),
                                         "[]"),
       ""},
      {"capabilities null", answer_with(R"("capabilities":[)", R"("capabilities":null,"x":[)"),
       "invalid type: null, expected a sequence"},
      {"capability number", answer_with(R"("auth.loopback")", "1"), "invalid type: integer `1`, expected a string"},
      {"lifecycle object form", answer_with(R"("manual")", R"({"manual":null})"), ""},
      {"lifecycle capital", answer_with(R"("manual")", R"("Manual")"),
       "unknown variant `Manual`, expected one of `desktop`, `manual`, `persistent`"},
      {"bad utf-8", answer_with(R"("/h")", "\"/\xff\""), "invalid unicode code point"},
      {"array of twelve", R"(["p","n","i","g","v","t",1,"/h","d","a","e",[]])",
       "invalid length 12, expected struct Handshake with 13 elements"},
      {"array of thirteen", R"(["p","n","i","g","v","t",1,"/h","d","a","e",[],"desktop"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_failure<Handshake>(c.text), c.message) << c.what;
}

TEST(HandshakeWriting, answer_lists_members_in_name_order_and_reads_back) {
  // The record is read first and then written twice, once through to_json_value and once through
  // to_json.
  const auto read = Handshake::from_json(kAnswer);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lifecycle, Lifecycle::manual);
  EXPECT_TRUE(handshake_capabilities_ok(read->capabilities));
  const auto text = json::to_compact_text(read->to_json_value());
  // Equality with the input shows both the name order and that none of the thirteen members is
  // lost or altered on the way.
  EXPECT_EQ(text, kAnswer);
  EXPECT_TRUE(text.starts_with(R"({"app_version":)"));
  EXPECT_TRUE(text.ends_with(R"("target":"linux-x64"})"));
  // Declared order reads the same record.
  EXPECT_EQ(Handshake::from_json(read->to_json()), *read);
}

}  // namespace
}  // namespace vorn::records
