/*
 * Runs the readers that turn one JSON value into a SecretText, giving each a fresh
 * json::PullReader and comparing either the accepted text or the start of the error. The readers
 * share one function signature, so a single loop drives the tables of all three. The last test
 * also watches released buffers, to show that a refused value does not stay behind in memory.
 */
#include "cloud/wire_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/pull_reader.hpp"
#include "release_log.hpp"
#include "wire_keys.hpp"

namespace vorn::desktop::cloud {
namespace {

using Reader = Result<SecretText, json::RecordParseError> (*)(json::PullReader&);

struct Case {
  std::string json;
  std::string value;  // the text accepted, or the start of the error
  bool accepted;
};

// ASSERT leaves this helper at the first wrong outcome, so later rows of the table are then not
// tried, while a wrong text or message only records a failure and the loop goes on.
void expect_reads(Reader read, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    json::PullReader reader(c.json);
    const auto got = read(reader);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().text();
      EXPECT_EQ(got->view(), c.value) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      // Compares a prefix only, so a message may carry more detail after the expected words.
      EXPECT_TRUE(got.error().message.starts_with(c.value)) << c.json << ": " << got.error().text();
    }
  }
}

TEST(WireFields, uuid_reader_takes_a_string_escapes_resolved_and_refuses_others_by_kind) {
  expect_reads(deserialize_checked_wire_string, {
      {R"( "0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3")", "0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3", true},
      {R"("0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2\u0062\u0033")", "0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3", true},
      {R"("0F8E2C4A-1B3D-4E5F-A6B7-C8D9E0F1A2B3")", "invalid native wire value", false},
      {R"("0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3\n")", "invalid native wire value", false},
      {"42", "invalid type: integer `42`, expected a string", false},
      {"null", "invalid type: null, expected a string", false},
      {R"("0f8e2c4a)", "EOF while parsing a string", false},
  });
}

TEST(WireFields, key32_reader_keeps_the_url_safe_text) {
  expect_reads(deserialize_key32_b64url, {
      {"\"" + test::kSecret43 + "\"", test::kSecret43, true},
      {"\"" + test::kKey44 + "\"", "invalid native wire value", false},
      {"{}", "invalid type: map, expected a string", false},
  });
}

TEST(WireFields, user_code_reader_requires_the_colon_after_the_key) {
  // Reading starts just after the key, so the colon belongs to the input. Blank input therefore
  // ends inside an object, not inside a string.
  expect_reads(read_user_code_value, {
      {R"( : "ABCDE-FGH23")", "ABCDE-FGH23", true},
      {R"(:"ABCDE-FGH2I")", "invalid native wire value", false},
      {R"( "ABCDE-FGH23")", "expected `:`", false},
      {"  ", "EOF while parsing an object", false},
  });
}

TEST(WireFields, a_refused_value_is_wiped_in_the_buffer_it_was_read_into) {
  const std::string code = "ABCDE-FGHI3";
  // Has to exist before the read, since the buffer is released while read_user_code_value is still
  // running.
  test::ReleaseLog log;
  const std::string text = ": \"" + code + "\"";
  json::PullReader reader(text);
  const auto got = read_user_code_value(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid native wire value");
  // The full error text must not quote the refused code.
  EXPECT_EQ(got.error().text().find(code), std::string::npos);
  EXPECT_TRUE(test::ReleaseLog::wiped_at_least(code.size()));
}

}  // namespace
}  // namespace vorn::desktop::cloud
