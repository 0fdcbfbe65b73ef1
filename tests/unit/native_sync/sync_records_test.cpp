// The sync-key records as the daemon sends them and as the commands answer the
// page: both read forms, the refusals, and the compact writer's order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_sync/sync_records.hpp"

namespace vorn::desktop::native_sync::test {
namespace {

// The reading tests parse JSON text into records and compare them with values built in code, and
// the last test writes records back to text. This text and pending_key() describe the same state,
// so they must be changed together. Its member order and lack of spaces matter too, because the
// writer's output is compared with it byte for byte.
constexpr const char* kState =
    R"({"workspace_id":"w","state":"pending_key","active_key_version":3,"missing_versions":[1,2],"unconfirmed_versions":[18446744073709551615]})";

// 18446744073709551615 is the largest unsigned 64-bit value, so a reader that went through a
// signed or floating type would fail the comparison.
SyncKeyState pending_key() {
  return {"w", SyncKeyStatus::pending_key, 3, {1, 2}, {18446744073709551615ULL}};
}

TEST(SyncKeyStateRecord, reads_both_forms_and_refuses_what_is_not_the_state) {
  const auto read = SyncKeyState::from_json(kState);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, pending_key());

  // Members may come in a different order, and an absent active_key_version reads the same as an
  // explicit null.
  const auto without = SyncKeyState::from_json(
      R"({"state":"ready","missing_versions":[],"workspace_id":"w","unconfirmed_versions":[]})");
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ(without->active_key_version, std::nullopt);
  const auto null_version = SyncKeyState::from_json(
      R"({"workspace_id":"w","state":"disabled","active_key_version":null,"missing_versions":[],"unconfirmed_versions":[]})");
  ASSERT_TRUE(null_version);
  EXPECT_EQ(null_version->active_key_version, std::nullopt);
  EXPECT_EQ(null_version->state, SyncKeyStatus::disabled);

  // The array form is positional, so a missing version still needs its null in the third place.
  const auto array = SyncKeyState::from_json(R"(["w","pending_confirmation",null,[4],[]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, (SyncKeyState{"w", SyncKeyStatus::pending_confirmation, std::nullopt, {4}, {}}));

  // In order: a repeated member, an unknown one, a negative, a fractional and a too large version
  // (one above the 64-bit maximum), an unknown state, a state in the wrong case, a missing list,
  // and arrays of four and six elements instead of five.
  const std::vector<std::string> refused = {
      R"({"workspace_id":"w","state":"ready","active_key_version":1,"active_key_version":2,"missing_versions":[],"unconfirmed_versions":[]})",
      R"({"workspace_id":"w","state":"ready","missing_versions":[],"unconfirmed_versions":[],"extra":1})",
      R"({"workspace_id":"w","state":"ready","missing_versions":[-1],"unconfirmed_versions":[]})",
      R"({"workspace_id":"w","state":"ready","missing_versions":[1.5],"unconfirmed_versions":[]})",
      R"({"workspace_id":"w","state":"ready","missing_versions":[18446744073709551616],"unconfirmed_versions":[]})",
      R"({"workspace_id":"w","state":"active","missing_versions":[],"unconfirmed_versions":[]})",
      R"({"workspace_id":"w","state":"Ready","missing_versions":[],"unconfirmed_versions":[]})",
      R"({"workspace_id":"w","state":"ready","unconfirmed_versions":[]})",
      R"(["w","ready",[],[]])",
      R"(["w","ready",null,[],[],1])",
  };
  for (const auto& text : refused) EXPECT_FALSE(SyncKeyState::from_json(text)) << text;
}

TEST(SyncKeyReplyRecord, holds_one_state_and_nothing_else) {
  const std::string state = kState;
  // The reply has an object and an array form as well, and white space around the whole text is
  // accepted.
  for (const std::string& text : {R"({"key":)" + state + "}", "[" + state + "]", " {\"key\":" + state + "}\r\n\t "}) {
    const auto read = SyncKeyReply::from_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(read->key, pending_key());
  }
  // The state on its own is refused too: it has to be wrapped in the reply, and nothing but white
  // space may follow.
  const std::vector<std::string> refused = {
      R"({"key":)" + state + R"(,"key":)" + state + "}",
      R"({"key":)" + state + R"(,"other":1})",
      "[" + state + "," + state + "]",
      "{}",
      "[]",
      R"({"key":)" + state + "} x",
      state,
  };
  for (const auto& text : refused) EXPECT_FALSE(SyncKeyReply::from_json(text)) << text;
}

TEST(SyncCommandReplyRecord, is_written_cancelled_first_and_the_key_only_with_a_state) {
  // A reply without a state leaves the key member out altogether, whereas a state without a
  // version writes active_key_version as null.
  EXPECT_EQ((SyncCommandReply{true, std::nullopt}.to_json()), R"({"cancelled":true})");
  SyncCommandReply made{false, SyncKeyState{"w", SyncKeyStatus::ready, std::nullopt, {}, {2}}};
  EXPECT_EQ(made.to_json(),
            R"({"cancelled":false,"key":{"workspace_id":"w","state":"ready","active_key_version":null,"missing_versions":[],"unconfirmed_versions":[2]}})");
  // Writing gives back the very text the reading test parsed, including the largest version
  // without loss.
  made.key = pending_key();
  EXPECT_EQ(made.to_json(), std::string(R"({"cancelled":false,"key":)") + kState + "}");
}

}  // namespace
}  // namespace vorn::desktop::native_sync::test
