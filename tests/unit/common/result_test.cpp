/*
 * Checks that VORN_TRY and VORN_TRY_VOID return the first error from the enclosing function
 * unchanged and otherwise let it go on.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("input.not_digit", "not a digit");
  return c - '0';
}

Result<int> sum_of_digits(std::string_view text) {
  int sum = 0;
  for (char c : text) sum += VORN_TRY(parse_digit(c));
  return sum;
}

Result<void> check_digit(char c) {
  // The digit is dropped on purpose; only the failure matters to a Result<void>.
  VORN_TRY(parse_digit(c));
  return {};
}

Result<void> check_all_digits(std::string_view text) {
  for (char c : text) VORN_TRY_VOID(check_digit(c));
  return {};
}

TEST(Result, try_propagates_the_first_error_and_yields_values) {
  EXPECT_EQ(sum_of_digits("123").value(), 6);
  // `1` is added, `x` returns the error at once, and `3` is never parsed.
  auto bad = sum_of_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Error{"input.not_digit", "not a digit"}));
  EXPECT_TRUE(check_all_digits("42"));
  EXPECT_FALSE(check_all_digits("4-2"));
}

}  // namespace
}  // namespace vorn
