/*
 * Checks the table of runtime operations and the failure message built from it. An operation has a
 * number and a name, and the lookups must agree with the table in both directions. The message
 * puts the operation's name in front of a diagnostics line, so a wrong number or an unfit detail
 * must still give a usable text.
 */
#include "runtime_error/operation_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorn::runtime {
namespace {

TEST(OperationTable, numbers_follow_the_order_and_names_carry_their_nul) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kRuntimeOperations.size(); ++i) {
    const RuntimeOperation& op = kRuntimeOperations[i];
    // Numbers start at 1, which leaves 0 free as the answer for an unknown name.
    EXPECT_EQ(op.number, i + 1);
    // name_size counts the closing NUL, so the visible name is one byte shorter.
    const std::string_view name(op.name, op.name_size - 1);
    EXPECT_EQ(op.name[op.name_size - 1], '\0') << name;
    EXPECT_TRUE(name.starts_with("runtime")) << name;
    EXPECT_EQ(operation_name(op.number), name);
    EXPECT_EQ(operation_number(name), op.number);
    names.insert(name);
  }
  // The set drops duplicates, so 32 here means 32 different names.
  EXPECT_EQ(names.size(), 32U);
  EXPECT_EQ(operation_name(16), "runtimeWithRequest");
  EXPECT_EQ(operation_number("runtimeSetup2"), 0U);
}

TEST(OperationTable, failure_message_names_the_operation_or_falls_back_to_the_bare_text) {
  const std::string detail = "check=call.arguments class=runtime.unknown kind=PermissionDenied";
  const struct {
    std::uint32_t number;
    std::string detail;
    std::string message;
  } cases[] = {
      {1, detail, "Verified native runtime is unavailable. [op=runtimeSetup " + detail + "]"},
      {32, "class=runtime.unknown kind=PermissionDenied",
       "Verified native runtime is unavailable. [op=runtimeVerifyPrivate class=runtime.unknown kind=PermissionDenied]"},
      {0, "class=runtime.unknown kind=PermissionDenied",
       "Verified native runtime is unavailable. [op=unknown class=runtime.unknown kind=PermissionDenied]"},
      {33, "x", "Verified native runtime is unavailable. [op=unknown x]"},
      {2, std::string("class=runtime.unknown\0kind=Other", 32), "Verified native runtime is unavailable."},
      {2, std::string(1, '\0'), "Verified native runtime is unavailable."},
  };
  // 0 and 33 lie just outside the numbers 1 to 32 and give op=unknown. A detail with a NUL in it
  // loses the whole bracket, even though operation 2 is valid; the explicit length 32 is what
  // carries the text past that NUL.
  for (const auto& c : cases) EXPECT_EQ(runtime_failure_message(c.number, c.detail), c.message) << c.number;
}

}  // namespace
}  // namespace vorn::runtime
