// The transaction and step readers over JSON texts, the wiping of what a failed read
// had taken, and the random UUIDs with both sources and with each failing.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "cloud/native_proof.hpp"
#include "cloud/wire_text.hpp"
#include "json/pull_reader.hpp"
#include "secret_releases.hpp"
#include "signin/wire_records.hpp"

using namespace vorn::desktop::signin;
using vorn::test::Released;
using vorn::test::ReleasedTexts;
using vorn::test::ReleaseLog;

namespace {

// Index 14 holds the version digit 4 and index 19 the variant digit a. The refused ids in the
// table below differ from this one in exactly one of these digits or in letter case.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 43 characters carry 258 bits: 256 for the bytes and two left over that must be zero. The final 8
// stands for 60, binary 111100, so both are.
constexpr std::string_view kCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes 00..1f
constexpr std::string_view kUserCode = "ABCDE-FGHJK";

// Adds quotes but escapes nothing, so a caller with quotes or backslashes in its text has to pass
// them already escaped.
std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The keys stand in the order in which the writer puts them, without spaces, because the
// round-trip test compares whole texts. Cases that need an extra key insert it at index 1, just
// after the opening brace.
std::string object_of(std::string_view id, std::string_view code, std::string_view user_code,
                      std::string_view expires = "2030-01-01T00:00:00Z") {
  return R"({"transaction_id":)" + json_string(id) + R"(,"transaction_code":)" + json_string(code) +
         R"(,"user_code":)" + json_string(user_code) + R"(,"expires_at":)" + json_string(expires) + "}";
}

// The result has two layers: an error for a refused text, and inside a success an optional that is
// empty for a JSON null.
auto read_transaction(std::string_view text) {
  vorn::json::PullReader reader(text);
  auto read = Transaction::deserialize(reader);
  // Text left over after a complete value turns the success into the reader's error, so callers
  // see one kind of failure.
  if (read && !reader.end()) return decltype(read)(vorn::fail(reader.error()));
  return read;
}

TEST(SigninTransaction, reads_only_values_that_meet_their_rules) {
  const std::string code = std::string(kCode);
  // The shared message for a value of the right JSON type that breaks its own rule; wrong shapes
  // and keys get messages of their own.
  const std::string wire = "invalid native wire value";
  // The first two elements of the array form with their trailing comma; each array case appends
  // the rest.
  const std::string values = json_string(kId) + "," + json_string(kCode) + ",";
  // The code lengths follow from six bits a character: 42 give 252 bits, so 31 whole bytes, and 44
  // unpadded give 264, so 33 bytes. Replacing the final 8 (60) by 9 (61, binary 111101) keeps 32
  // bytes but sets a leftover bit, which is refused too.
  const struct {
    std::string name;
    std::string text;
    std::string refusal;  // empty: accepted; else the message's beginning
  } cases[] = {
      {"object", object_of(kId, kCode, kUserCode), ""},
      {"padded code of 44", object_of(kId, code + "=", kUserCode), wire},
      {"code of 42 (31 bytes)", object_of(kId, code.substr(0, 42), kUserCode), wire},
      {"code of 44 unpadded (33 bytes)", object_of(kId, code + "g", kUserCode), wire},
      {"code with bits past the 32 bytes", object_of(kId, code.substr(0, 42) + "9", kUserCode), wire},
      {"code with +", object_of(kId, "+" + code.substr(1), kUserCode), wire},
      {"code with /", object_of(kId, code.substr(0, 20) + "/" + code.substr(21), kUserCode), wire},
      {"user code in lower case", object_of(kId, kCode, "abcde-fghjk"), wire},
      {"user code with 0", object_of(kId, kCode, "ABCD0-FGHJK"), wire},
      {"user code with 1", object_of(kId, kCode, "ABCDE-FGH1K"), wire},
      {"user code with I", object_of(kId, kCode, "ABCDI-FGHJK"), wire},
      {"user code with O", object_of(kId, kCode, "ABCDE-FGHJO"), wire},
      {"id in upper case", object_of("0F8FAD5B-D9CB-469F-A165-70867728950E", kCode, kUserCode), wire},
      {"id of version 1", object_of("0f8fad5b-d9cb-169f-a165-70867728950e", kCode, kUserCode), wire},
      {"id of variant c", object_of("0f8fad5b-d9cb-469f-c165-70867728950e", kCode, kUserCode), wire},
      {"empty expiry", object_of(kId, kCode, kUserCode, ""), ""},
      {"a fifth key", object_of(kId, kCode, kUserCode).insert(1, R"("x":1,)"),
       "unknown field `x`, expected one of `transaction_id`, `transaction_code`, `user_code`, `expires_at`"},
      {"a key twice", object_of(kId, kCode, kUserCode).insert(1, R"("user_code":"ABCDE-FGHJK",)"),
       "duplicate field `user_code`"},
      {"no expires_at", R"({"transaction_id":)" + json_string(kId) + R"(,"transaction_code":)" + json_string(kCode) +
                            R"(,"user_code":)" + json_string(kUserCode) + "}",
       "missing field `expires_at`"},
      {"missing keys name the first in field order",
       R"({"user_code":)" + json_string(kUserCode) + "}", "missing field `transaction_id`"},
      {"array of four", "[" + values + json_string(kUserCode) + ",\"soon\"]", ""},
      {"array with a refused user code", "[" + values + "\"ABCDE-FGHJ0\",\"soon\"]", wire},
      {"array of three", "[" + values + json_string(kUserCode) + "]",
       "invalid length 3, expected struct Transaction with 4 elements"},
      {"array of five", "[" + values + json_string(kUserCode) + ",\"soon\",1]", "trailing characters"},
      {"a number", "5", "invalid type: integer `5`, expected struct Transaction"},
      {"a word that is not null", "nil", "expected value"},
  };
  for (const auto& c : cases) {
    const auto read = read_transaction(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read && *read) << c.name << ": " << read.error().text();
      // The expiry is left out of these comparisons because accepted cases differ in it: a time,
      // an empty text and the word soon all pass, so it has no format rule.
      EXPECT_EQ((*read)->transaction_id.view(), kId) << c.name;
      EXPECT_EQ((*read)->transaction_code.view(), kCode) << c.name;
      EXPECT_EQ((*read)->user_code.view(), kUserCode) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.refusal)) << c.name << ": " << read.error().message;
  }
  // Null after a space is a successful read of nothing, unlike nil in the table, which begins with
  // the same letter and is an error.
  const auto none = read_transaction(" null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SigninTransaction, a_failed_read_wipes_the_texts_it_had_read) {
  // Padding makes the code 44 characters long and refused, after the id before it in the text has
  // been read.
  const std::string refused_code = std::string(kCode) + "=";
  const std::string text =
      R"({"transaction_id":)" + json_string(kId) + R"(,"transaction_code":)" + json_string(refused_code) + "}";
  // Both recorders exist before the read, so the buffers it releases fall within their lifetime.
  const ReleasedTexts texts;
  const ReleaseLog log;
  // The result is a temporary that dies with this statement, so whatever it held is released
  // before the checks below.
  ASSERT_FALSE(read_transaction(text));
  EXPECT_TRUE(ReleasedTexts::wiped(kId)) << "the id read before the refused code";
  EXPECT_TRUE(ReleasedTexts::wiped(refused_code));
  const std::scoped_lock lock(vorn::test::released_mutex());
  // Without this the loop would pass on an empty list and prove nothing.
  ASSERT_FALSE(vorn::test::released().empty());
  for (const Released& r : vorn::test::released()) EXPECT_TRUE(r.zeros);
}

TEST(SigninTransaction, writes_the_object_form_it_reads) {
  // The backslashes are JSON escapes, so the value read is a "quoted" time with bare quotes, and
  // the writer has to escape them again to reproduce the text.
  const std::string text = object_of(kId, kCode, kUserCode, R"(a \"quoted\" time)");
  const auto read = read_transaction(text);
  ASSERT_TRUE(read && *read);
  vorn::SecretBytes out;
  (*read)->serialize(out);
  EXPECT_EQ(out.view(), text);
}

TEST(SigninSteps, reads_a_name_or_an_object_of_that_name_with_null) {
  const struct {
    std::string text;
    // Empty means that the text must be refused, and only then is the refusal compared.
    std::optional<SigninStep> step;
    std::string refusal;
  } cases[] = {
      {R"("create")", SigninStep::create, ""},
      {R"("wait")", SigninStep::wait, ""},
      {R"("redeem")", SigninStep::redeem, ""},
      {R"( {"wait": null} )", SigninStep::wait, ""},
      {R"("Wait")", std::nullopt, "unknown variant `Wait`, expected one of `create`, `wait`, `redeem`"},
      {R"("poll")", std::nullopt, "unknown variant `poll`"},
      {R"({"wait": 1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"wait": null, "redeem": null})", std::nullopt, "expected value"},
      {"1", std::nullopt, "expected value"},
  };
  for (const auto& c : cases) {
    vorn::json::PullReader reader(c.text);
    const auto read = deserialize_signin_step(reader);
    if (c.step) {
      // The end of the text is checked only for accepted steps. A refused text must fail in the
      // step reader itself, which is how an object with a second key is caught.
      ASSERT_TRUE(read && reader.end()) << c.text;
      EXPECT_EQ(*read, *c.step) << c.text;
      // A step is written as a bare name whichever form it was read from. The one accepted object
      // names wait, hence the fixed expectation for texts with a brace.
      EXPECT_EQ(json_string(signin_step_text(*read)), c.text.find('{') == std::string::npos ? c.text : R"("wait")");
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message.starts_with(c.refusal)) << c.text << ": " << read.error().message;
  }
}

TEST(SigninSteps, the_object_form_spends_one_level_of_nesting) {
  // 127 open arrays leave the reader one level: a name still reads, an object does not.
  for (const std::string step : {R"("wait")", R"({"wait":null})"}) {
    // The arrays are never closed, which does not matter because nothing reads past the step.
    const std::string text = std::string(127, '[') + step;
    vorn::json::PullReader reader(text);
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(reader.begin_array("a sequence"));
    bool first = true;
    ASSERT_EQ(reader.next_element(first), 1);
    const auto read = deserialize_signin_step(reader);
    if (step.front() == '"') {
      EXPECT_TRUE(read) << read.error().text();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "recursion limit exceeded");
    }
  }
}

TEST(SigninRandomUuid, draws_version_4_uuids_from_either_source_and_none_without_both) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = signin_random_uuid();
    ASSERT_TRUE(id);
    const std::string_view text = id->view();
    ASSERT_EQ(text.size(), 36U) << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    // The anchors make the pattern cover the whole text, so it also checks the dashes and the
    // lower-case hex digits that the single-index checks above pass over.
    const auto matches = vorn::desktop::cloud::matches_pattern(
        text, R"(\A[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\z)");
    EXPECT_TRUE(matches && *matches) << text;
    seen.emplace(text);
  }
  EXPECT_EQ(seen.size(), 1000U);

  using vorn::desktop::cloud::StampRandomForTests;
  StampRandomForTests random;
  // All-one bytes make the fixed bits visible: the version digit f becomes 4, and the variant byte
  // ff keeps its low six bits under the prefix 10 and becomes bf.
  random.bytes.fill(0xFF);
  // One working source is enough for an id; only the case with both failing expects none.
  const struct {
    bool preferred_fails, fallback_fails;
    std::optional<std::string_view> id;
  } cases[] = {
      {false, false, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {true, false, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {false, true, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    random.preferred_fails = c.preferred_fails;
    random.fallback_fails = c.fallback_fails;
    vorn::desktop::cloud::set_stamp_random_for_tests(random);
    const auto id = signin_random_uuid();
    // The override is removed before the assertion, which returns from the test when it fails and
    // would otherwise leave the fixed bytes in place for later tests.
    vorn::desktop::cloud::set_stamp_random_for_tests(std::nullopt);
    ASSERT_EQ(id.has_value(), c.id.has_value()) << c.preferred_fails << c.fallback_fails;
    if (id) {
      EXPECT_EQ(id->view(), *c.id);
    }
  }
}

}  // namespace
