// The reply of the workspace switch request as the pull reader reads it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/account_records.hpp"
#include "record_cases.hpp"

namespace vorn::desktop::cloud::test {
namespace {

// An already encoded JSON object, spliced without further quoting into the replies below. Its id
// and name reappear as the expected values at the end of the test.
const std::string kWorkspace = R"({"id":"2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a","name":"Team Green"})";

TEST(SwitchWorkspaceReplyRecord, both_members_required_once_others_skipped) {
  const auto read = [](json::PullReader& r) { return SwitchWorkspaceReply::deserialize(r); };
  // A row is a label, the reply text and the expected error, with an empty error for a reply that
  // must be read. Member order is free: the second row puts `workspace` first and has unknown
  // members of several kinds around the known two.
  expect_cases(read, {
                         {"both", R"({"access":"a.b.c","workspace":)" + kWorkspace + "}", ""},
                         {"others skipped", R"({"x":[1,{"y":2}],"workspace":)" + kWorkspace +
                                                R"(,"access":"a.b.c","z":null})",
                          ""},
                         {"no access", R"({"workspace":)" + kWorkspace + "}", "missing field `access`"},
                         {"no workspace", R"({"access":"a.b.c"})", "missing field `workspace`"},
                         {"access twice", R"({"access":"a","access":"b","workspace":)" + kWorkspace + "}",
                          "duplicate field `access`"},
                         {"workspace without its name", R"({"access":"a","workspace":{"id":"w"}})",
                          "missing field `name`"},
                     });
  // The same text as the row "both", read once more because the table has no column for the values
  // that come out.
  const std::string text = R"({"access":"a.b.c","workspace":)" + kWorkspace + "}";
  json::PullReader reader(text);
  const auto reply = SwitchWorkspaceReply::deserialize(reader);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->access.view(), "a.b.c");
  EXPECT_EQ(reply->workspace.id, "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a");
  EXPECT_EQ(reply->workspace.name, "Team Green");
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
