// The scanners of automation API-key text: the prefix in any letter case at any
// offset, a known key whole or by its secret part, and the walk over JSON names
// and texts.

#include "automation_keys/key_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace {

using vorn::desktop::automation_keys::contains_api_key_text;
using vorn::desktop::automation_keys::json_contains_api_key_text;

TEST(ApiKeyText, finds_the_prefix_and_known_keys) {
  // The 43 characters are 26 letters, 10 digits, two signs and 5 more letters, so the whole key
  // has 54 and its secret part starts at offset 54 - 43 = 11, right after v1_.
  const std::string key = "vorn_sk_v1_" + std::string("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde");  // 11 + 43
  const std::string secret = key.substr(key.size() - 43);
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string> known;
    bool hit;
  };
  // '_' is 0x5f and DEL is 0x7f, which differ in bit 0x20 alone, so folding case by that bit on
  // every byte would wrongly accept the DEL row. The rows with the bare secret carry no prefix, so
  // their result rests on the known key: 43 characters match, 42 do not, and a known key without
  // v1_ is not found by its secret part.
  const std::vector<Case> cases = {
      {"the prefix", "vorn_sk_", std::nullopt, true},
      {"the prefix in upper case mid-text", "key: xVORN_SK_1", std::nullopt, true},
      {"mixed case", "Vorn_Sk_", std::nullopt, true},
      {"seven bytes of it", "vorn_sk", std::nullopt, false},
      {"a hyphen in place of the underscore", "vorn-sk_", std::nullopt, false},
      {"a folded non-letter does not match", "VORN\x7fSK_", std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"the whole known key", "a" + key + "b", key, true},
      {"its last 43 characters", "secret=" + secret, key, true},
      {"42 of them", "secret=" + secret.substr(1), key, false},
      {"a key of 10 characters, whole", "xx0123456789", std::string("0123456789"), true},
      {"a key without v1_: only whole", secret, "vorn_sk_x_" + secret, false},
      {"a key without v1_, whole", "vorn_sk_x_" + secret, "vorn_sk_x_" + secret, true},
      {"a known key that is not there", "nothing", key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The view points into the string held by the case, which outlives the call.
    const auto known = c.known ? std::optional<std::string_view>(*c.known) : std::nullopt;
    EXPECT_EQ(contains_api_key_text(c.text, known), c.hit);
  }
}

TEST(ApiKeyText, the_json_walk_reads_names_and_texts_at_any_depth) {
  // As a name and as a text, vorn_s stays short of the prefix, and the numbers, booleans and null
  // around it must be passed over without a hit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a":[{"b":{"c":"xVORN_SK_"}}]})", true},
      {R"({"a":{"vorn_sk_name":1}})", true},
      {R"([[["vorn_sk_"]]])", true},
      {R"({"a":[1,-2,3.5,true,false,null,"vorn_s"],"vorn_s":{}})", false},
      {R"("plain")", false},
      {"123", false},
  };
  for (const auto& [text, hit] : cases) {
    SCOPED_TRACE(text);
    const auto value = vorn::json::parse_json_value(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(json_contains_api_key_text(*value), hit);
  }
}

}  // namespace
