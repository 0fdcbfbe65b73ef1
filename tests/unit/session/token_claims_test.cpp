// The access token's claim readers and the shape tests over made-up tokens: how
// many parts each reader needs, what each JSON type of a claim gives, and the
// seconds of RFC 3339 times with offsets.

#include "session/token_claims.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "session_fixture.hpp"

namespace vorn::desktop::session {
namespace {

using test::token_with_payload;

// Runs one table of tokens through the string, workspace and expiry readers, then tries the UUID,
// key and time helpers on single texts. The readers differ on purpose in the table: the string
// reader needs only a readable second part, while the other two want exactly three parts. They
// also report trouble differently, since the workspace reader answers with an error where the
// others give none. This constant is that error, kept apart from a success without a workspace.
const Result<std::optional<std::string>, ClaimError> kWsError = std::unexpected(ClaimError{});
// Gives a filled optional even for an empty text, so a row can tell an empty claim from a missing
// one.
std::optional<std::string> text(std::string_view value) { return std::string(value); }

TEST(TokenClaims, each_reader_takes_the_parts_and_claim_types_it_is_made_for) {
  // Takes off the leading "h." here and the ".s" on the next line, so the rows can rebuild the
  // token with other numbers of parts.
  const std::string payload = token_with_payload(R"({"sub":"u1","ws":"w1","exp":7})").substr(2);
  const std::string body = payload.substr(0, payload.size() - 2);  // without ".s"
  const struct {
    std::string name;
    // An empty third part still counts as a part, while a dot after the third makes a fourth. The
    // payload has to be base64url without padding, so a + or = spoils it for all three readers.
    std::string token;
    std::optional<std::string> sub;
    // Three outcomes: an id, success without one for a missing or null claim, and an error for an
    // empty text, another type or a token that cannot be read.
    Result<std::optional<std::string>, ClaimError> ws;
    // Only integers that fit 64 signed bits come back: 2^63 - 1 does, 2^63 gives none instead of
    // wrapping, and 1e3 gives none although it equals 1000.
    std::optional<std::int64_t> exp;
  } cases[] = {
      {"three parts", "h." + body + ".s", text("u1"), text("w1"), 7},
      {"two parts", "h." + body, text("u1"), kWsError, std::nullopt},
      {"three parts and a trailing dot", "h." + body + ".s.", text("u1"), kWsError, std::nullopt},
      {"an empty third part", "h." + body + ".", text("u1"), text("w1"), 7},
      {"no dot", body, std::nullopt, kWsError, std::nullopt},
      {"an empty payload", "h..s", std::nullopt, kWsError, std::nullopt},
      {"a payload with +", "h." + body + "+.s", std::nullopt, kWsError, std::nullopt},
      {"padding", "h." + body + "=.s", std::nullopt, kWsError, std::nullopt},
      {"not JSON", token_with_payload("{\"sub\":"), std::nullopt, kWsError, std::nullopt},
      {"a repeated claim", token_with_payload(R"({"sub":"u1","sub":"u1"})"), std::nullopt, kWsError, std::nullopt},
      {"not an object", token_with_payload(R"(["sub"])"), std::nullopt, kWsError, std::nullopt},
      {"no claims", token_with_payload("{}"), std::nullopt, std::optional<std::string>(), std::nullopt},
      {"empty texts", token_with_payload(R"({"sub":"","ws":""})"), text(""), kWsError, std::nullopt},
      {"nulls", token_with_payload(R"({"sub":null,"ws":null,"exp":null})"), std::nullopt,
       std::optional<std::string>(), std::nullopt},
      {"numbers", token_with_payload(R"({"sub":5,"ws":5,"exp":-5})"), std::nullopt, kWsError, -5},
      {"an object", token_with_payload(R"({"ws":{},"exp":"7"})"), std::nullopt, kWsError, std::nullopt},
      {"exp of 2^64 - 1", token_with_payload(R"({"exp":18446744073709551615})"), std::nullopt,
       std::optional<std::string>(), std::nullopt},
      {"exp of 2^63 - 1", token_with_payload(R"({"exp":9223372036854775807})"), std::nullopt,
       std::optional<std::string>(), INT64_MAX},
      {"exp of 2^63", token_with_payload(R"({"exp":9223372036854775808})"), std::nullopt,
       std::optional<std::string>(), std::nullopt},
      {"exp of -2^63", token_with_payload(R"({"exp":-9223372036854775808})"), std::nullopt,
       std::optional<std::string>(), INT64_MIN},
      {"exp of 1.5", token_with_payload(R"({"exp":1.5})"), std::nullopt, std::optional<std::string>(), std::nullopt},
      {"exp of 1e3", token_with_payload(R"({"exp":1e3})"), std::nullopt, std::optional<std::string>(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_string_claim(c.token, "sub"), c.sub);
    EXPECT_EQ(token_workspace_claim(c.token), c.ws);
    EXPECT_EQ(token_exp_claim(c.token), c.exp);
  }
}

TEST(TokenClaims, canonical_uuids_are_kept_and_other_texts_dropped) {
  EXPECT_EQ(canonical_uuid_or_none(text("4c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f")),
            text("4c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f"));
  // The same id in upper case is dropped, not turned into lower case.
  EXPECT_EQ(canonical_uuid_or_none(text("4C5D6E7F-8091-4CAD-9E2F-3A4B5C6D7E8F")), std::nullopt);
  // Differs from the accepted id in the version digit, which opens the third group: 6 instead of
  // 4.
  EXPECT_EQ(canonical_uuid_or_none(text("4c5d6e7f-8091-6cad-9e2f-3a4b5c6d7e8f")), std::nullopt);
  // Here the variant digit, which opens the fourth group, is c; the standard UUID variant has 8,
  // 9, a or b there.
  EXPECT_EQ(canonical_uuid_or_none(text("4c5d6e7f-8091-4cad-ce2f-3a4b5c6d7e8f")), std::nullopt);
  EXPECT_EQ(canonical_uuid_or_none(std::nullopt), std::nullopt);
}

// 32 bytes take 44 base64 characters: 43 from the alphabet and one "=" at the end.
TEST(TokenClaims, a_key32_text_is_judged_by_its_shape_alone) {
  const std::string key = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  EXPECT_TRUE(is_base64_key32(key));
  // 43 characters carry 258 bits, two more than 32 bytes need, and "/" sets those spare bits.
  EXPECT_TRUE(is_base64_key32(std::string(43, '/') + "="));  // does not decode to 32 bytes: not looked at
  EXPECT_FALSE(is_base64_key32(key.substr(0, 43)));
  EXPECT_FALSE(is_base64_key32(key + "="));
  EXPECT_FALSE(is_base64_key32(key.substr(0, 43) + "A"));
  // "-" belongs to the URL-safe alphabet, not to the standard one asked for here.
  EXPECT_FALSE(is_base64_key32("-" + key.substr(1)));
  // The length is right at 42 + 2 = 44, but two padding signs would mean 31 bytes.
  EXPECT_FALSE(is_base64_key32(key.substr(0, 42) + "==") );
}

// The offset is taken away from the local time: 10:30 at -01:30 is 12:00 UTC, and 01:00 at +01:00
// is second 0. Fractions are dropped, so 12:00:00.5 equals 12:00:00.000.
TEST(TokenClaims, rfc3339_times_give_their_unix_seconds_with_the_offset_subtracted) {
  const struct {
    std::string text;
    // The last second of 1969 is -1, a proper answer, so a text that is no time has to give none
    // and not a special number.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T01:00:00+01:00", 0},
      {"2024-02-29T12:00:00.5Z", 1709208000},
      {"2024-02-29T12:00:00.000Z", 1709208000},
      {"2024-02-29T10:30:00-01:30", 1709208000},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-02-29 12:00:00Z", std::nullopt},
      {"never", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_unix_seconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace vorn::desktop::session
