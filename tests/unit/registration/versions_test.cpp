/*
 * Checks how version texts are ordered and how a downgrade is refused. One table in ascending
 * precedence is run over every ordered pair, so the table indexes supply the expected answer for
 * the three-way comparison and for both text predicates. Refused texts go through the same parser
 * and predicates, and the last test follows a refusal into its rendered diagnostics.
 */
#include "registration/versions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration/registration.hpp"
#include "runtime_error/diagnostics.hpp"

namespace vorn::registration {
namespace {

TEST(Versions, order_follows_semantic_versioning_precedence) {
  // The order of this table is the expectation: numeric identifiers compare as numbers and come
  // before alphabetic ones, a longer pre-release follows its own prefix, and a release follows its
  // pre-releases.
  const std::vector<std::string> ascending = {"0.9.9",         "1.0.0-2",    "1.0.0-10",   "1.0.0-alpha",
                                              "1.0.0-alpha.1", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                                              "1.0.0",         "1.0.1",      "1.10.0",     "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      const auto a = parse_version(ascending[i]);
      const auto b = parse_version(ascending[j]);
      ASSERT_TRUE(a && b);
      // With i = 1 and j = 2, 1.0.0-2 must be less than 1.0.0-10, although a plain text comparison
      // would say greater.
      EXPECT_EQ(compare_versions(*a, *b), i <=> j);
      EXPECT_EQ(version_greater(ascending[i], ascending[j]), i > j);
      EXPECT_EQ(version_not_greater(ascending[i], ascending[j]), i <= j);
    }
  }
}

TEST(Versions, refused_texts_parse_to_nothing_and_compare_false) {
  // 18446744073709551616 is one more than a 64-bit unsigned number holds, and the last text is 6 +
  // 59 = 65 bytes, one over the longest accepted text below.
  for (const std::string& text : std::vector<std::string>{"", "1.2", "1.2.3.4", "1.2.3+b1", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-a..b",
                                 "1.2.3-01", "1.2.3-a_b", "v1.2.3", "1.2.x", "18446744073709551616.0.0",
                                 "1.2.3-\xC3\xA9", "1.0.0-" + std::string(59, 'a')}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
    // Both predicates are false for a refused text, so neither can be replaced by the negation of
    // the other.
    EXPECT_FALSE(version_greater(text, "0.0.1"));
    EXPECT_FALSE(version_not_greater(text, "9.9.9"));
  }
  EXPECT_TRUE(parse_version("1.0.0-" + std::string(58, 'a')));  // 64 bytes
}

TEST(Versions, downgrade_is_refused_with_both_versions) {
  const auto refused = refuse_downgrade("1.4.0", "1.3.9");
  ASSERT_FALSE(refused);
  EXPECT_NE(runtime::format_diagnostics(refused.error())
                .find("class=runtime.downgrade_refused kind=PermissionDenied registered=1.4.0 installed=1.3.9"),
            std::string::npos)
      << runtime::format_diagnostics(refused.error());
  EXPECT_TRUE(refuse_downgrade("1.3.9", "1.4.0"));
  EXPECT_TRUE(refuse_downgrade("1.4.0", "1.4.0"));
  EXPECT_TRUE(refuse_downgrade("1.2", "1.0.0"));  // an unreadable version is no downgrade here
}

}  // namespace
}  // namespace vorn::registration
