// The acceptance's pure pieces: the argument rules, the idempotency key against
// the system's sha256sum, the strict reply reader, the kept daemon error codes, the
// request the three methods send, and the dispatcher's wiping of argument texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/ownership_acceptance.hpp"
#include "json/reader.hpp"
#include "lib/dispatch.hpp"
#include "ownership_key.hpp"
#include "secret_releases.hpp"

namespace {

using namespace vorn::desktop;

// The token has 43 characters, the length of 32 bytes in base64url without padding, and holds both
// "-" and "_". Its last letter, "e", is value 30, whose two lowest bits are not zero, so the rule
// looks at length and alphabet and does not ask for a canonical ending.
constexpr std::string_view kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
// The version digit, first in the third group, is 0 here and 4 in the next id. Both must pass, as
// the rule checks the form and not the version.
constexpr std::string_view kW = "0a1b2c3d-4e5f-0a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kU = "5d6e7f80-91a2-4bcd-8e2f-3a4b5c6d7e8f";
// Thirteen groups of four base32 letters with twelve hyphens make 64 characters. The 52 letters
// carry 260 bits, four more than 32 bytes need, so the last letter must leave its four low bits
// zero: "A" is 0 and passes, "B" is 1 and is refused below.
constexpr std::string_view kCode = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRSA";

TEST(OwnershipAcceptance, argument_rules_take_base64url_tokens_and_lower_case_ids_of_any_version) {
  EXPECT_TRUE(account::is_transfer_token(kToken));
  // One character short, one too long, then three of the right length whose last character is
  // outside the alphabet ("+" and "/" belong to plain base64, "=" is padding), and the empty text.
  for (const std::string& bad : {std::string(kToken.substr(1)), std::string(kToken) + "a",
                                std::string(kToken.substr(1)) + "+", std::string(kToken.substr(1)) + "/",
                                std::string(kToken.substr(1)) + "=", std::string()}) {
    EXPECT_FALSE(account::is_transfer_token(bad)) << bad;
  }
  EXPECT_TRUE(account::is_lower_uuid(kW)) << "version 0";
  EXPECT_TRUE(account::is_lower_uuid(kU));
  // Each text breaks one rule: upper case, no hyphens, one digit short, an underscore for a
  // hyphen, a letter beyond "f", and a space at the end.
  for (const std::string_view bad : {"0A1B2C3D-4E5F-0A7B-8C9D-0E1F2A3B4C5D", "0a1b2c3d4e5f0a7b8c9d0e1f2a3b4c5d",
                                     "0a1b2c3d-4e5f-0a7b-8c9d-0e1f2a3b4c5", "0a1b2c3d-4e5f-0a7b-8c9d_0e1f2a3b4c5d",
                                     "0a1b2c3d-4e5f-0a7b-8c9d-0e1f2a3b4c5g", "0a1b2c3d-4e5f-0a7b-8c9d-0e1f2a3b4c5d "}) {
    EXPECT_FALSE(account::is_lower_uuid(bad)) << bad;
  }
}

TEST(OwnershipAcceptance, idempotency_key_is_the_masked_sha256_of_label_zero_and_token) {
  for (const std::string_view token : {kToken, std::string_view("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz")}) {
    const std::string key = account::derive_acceptance_idempotency_key(token);
    // The expected key is worked out apart from the code under test, so an error in its hashing or
    // masking cannot hide in both.
    EXPECT_EQ(key, vorn::test::shell_ownership_key(token)) << token;
    EXPECT_TRUE(account::is_lower_uuid(key));
    // In the 8-4-4-4-12 form the third group starts at index 14 and the fourth at 19. The masking
    // sets these two places, version and variant, so the rest of the key comes from the hash.
    EXPECT_EQ(key[14], '4');
    EXPECT_NE(std::string_view("89ab").find(key[19]), std::string_view::npos);
  }
  // The second token is still 43 valid characters, so the keys differ by the token's content and
  // not by its form.
  EXPECT_NE(account::derive_acceptance_idempotency_key(kToken),
            account::derive_acceptance_idempotency_key(std::string(kToken.substr(1)) + "A"));
}

TEST(OwnershipAcceptance, reply_is_read_strictly_in_object_or_array_form) {
  const std::string w(kW), u(kU), c(kCode);
  const std::string object = R"({"workspace_id":")" + w + R"(","owner_user_id":")" + u + R"(","recovery_code":")" +
                             c + "\"}";
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  // The array form goes by position: workspace, owner, code. The object form takes its members in
  // any order, but exactly these three and each once; a repeated owner is refused even with the
  // same value. White space may surround the reply, other text may not.
  const std::vector<Case> cases = {
      {"object", object, true},
      {"white space around", " \n" + object + "\t\n", true},
      {"members in another order",
       R"({"recovery_code":")" + c + R"(","owner_user_id":")" + u + R"(","workspace_id":")" + w + "\"}", true},
      {"array", "[\"" + w + "\",\"" + u + "\",\"" + c + "\"]", true},
      {"extra member", object.substr(0, object.size() - 1) + R"(,"extra":1})", false},
      {"owner twice", object.substr(0, object.size() - 1) + R"(,"owner_user_id":")" + u + "\"}", false},
      {"missing code", R"({"workspace_id":")" + w + R"(","owner_user_id":")" + u + "\"}", false},
      {"upper-case id", R"({"workspace_id":"0A1B2C3D-4E5F-0A7B-8C9D-0E1F2A3B4C5D","owner_user_id":")" + u +
                            R"(","recovery_code":")" + c + "\"}",
       false},
      {"code ending in B", R"({"workspace_id":")" + w + R"(","owner_user_id":")" + u + R"(","recovery_code":")" +
                               c.substr(0, 63) + "B\"}",
       false},
      {"four elements", "[\"" + w + "\",\"" + u + "\",\"" + c + "\",\"x\"]", false},
      {"two elements", "[\"" + w + "\",\"" + u + "\"]", false},
      {"x after", object + "x", false},
      {"number id", R"({"workspace_id":1,"owner_user_id":")" + u + R"(","recovery_code":")" + c + "\"}", false},
      {"not JSON", "oops", false},
  };
  for (const Case& k : cases) {
    const auto reply = account::read_acceptance_reply(k.body);
    // Stops the test on a mismatch, so that a refused reply is not dereferenced below.
    ASSERT_EQ(reply.has_value(), k.valid) << k.name;
    if (!reply) continue;
    EXPECT_EQ(reply->workspace_id, w) << k.name;
    EXPECT_EQ(reply->owner_user_id, u) << k.name;
    EXPECT_EQ(reply->recovery_code.view(), c) << k.name;
  }
}

TEST(OwnershipAcceptance, a_refused_reply_wipes_the_code_it_read) {
  const vorn::test::ReleasedTexts released;
  // The upper-case workspace id alone makes this reply invalid. The recovery code is well formed,
  // so the refusal concerns a reader that may already hold a real secret.
  const std::string body = R"({"workspace_id":"0A1B2C3D-4E5F-0A7B-8C9D-0E1F2A3B4C5D","owner_user_id":")" +
                           std::string(kU) + R"(","recovery_code":")" + std::string(kCode) + "\"}";
  ASSERT_FALSE(account::read_acceptance_reply(body));
  EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(kCode));
}

TEST(OwnershipAcceptance, only_the_listed_daemon_codes_are_kept_whole) {
  struct Case {
    std::string body;
    std::optional<std::string_view> code;
  };
  // Codes are matched whole: "sync.lock" and "sync.lockedx" are both refused. The code may come as
  // the `error` member or as the single element of an array, and other members are allowed beside
  // it, but a repeated `error`, a nested object, a second element or text after the value gives
  // none.
  const std::vector<Case> cases = {
      {R"({"error":"ownership.conflict"})", "ownership.conflict"},
      {R"(["ownership.conflict"])", "ownership.conflict"},
      {R"({"error":"sync.locked","message":"locked","details":{"a":1}})", "sync.locked"},
      {R"({"error":"sync.envelope_unconfirmed"})", "sync.envelope_unconfirmed"},
      {R"({"error":"sync.idempotency_conflict"} )", "sync.idempotency_conflict"},
      {R"({"error":"x.unknown"})", std::nullopt},
      {R"({"error":"sync.lock"})", std::nullopt},
      {R"({"error":"sync.lockedx"})", std::nullopt},
      {R"({"error":"sync.locked","error":"sync.locked"})", std::nullopt},
      {R"({"message":"sync.locked"})", std::nullopt},
      {R"({"error":{"code":"sync.locked"}})", std::nullopt},
      {R"(["sync.locked","x"])", std::nullopt},
      {R"({"error":"sync.locked"}x)", std::nullopt},
      {"not JSON", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(account::known_daemon_error_code(c.body), c.code) << c.body;
}

TEST(OwnershipAcceptance, requests_carry_the_path_the_one_key_header_and_the_secret_body_for_post) {
  const std::string key = account::derive_acceptance_idempotency_key(kToken);
  // Neither method has a body, so the derived key in the header is all that tells the daemon which
  // acceptance is meant.
  for (const std::string_view method : {"GET", "DELETE"}) {
    const auto request = account::ownership_acceptance_request(method, key, std::nullopt);
    EXPECT_EQ(request.method, method);
    EXPECT_EQ(request.path, "/v1/team/ownership-transfers/accept");
    EXPECT_FALSE(request.query);
    ASSERT_TRUE(request.headers);
    EXPECT_EQ(*request.headers, (api::TextPairs{{"idempotency-key", key}}));
    EXPECT_FALSE(request.body);
  }
  const auto post = account::ownership_acceptance_request("POST", key, account::acceptance_body(kW, kToken));
  ASSERT_TRUE(post.body);
  // `get_if` gives null when the body is held as another alternative, so this checks the kind of
  // body before its text is read.
  const auto* body = std::get_if<vorn::SecretBytes>(&*post.body);
  ASSERT_NE(body, nullptr) << "the token never travels in a JSON value";
  // Compared as text, so the order of the members and the absence of spaces are fixed too.
  EXPECT_EQ(body->view(), R"({"expected_workspace_id":")" + std::string(kW) + R"(","token":")" +
                              std::string(kToken) + "\"}");
  EXPECT_EQ(*post.headers, (api::TextPairs{{"idempotency-key", key}}));
}

TEST(OwnershipAcceptance, argument_texts_are_wiped_over_their_whole_capacity) {
  // The text is 86 characters long. Shrinking it to 5 keeps the buffer, so a wipe that went only
  // by the size would leave most of the token in memory.
  std::string text(std::string(kToken) + std::string(kToken));
  text.resize(5);  // the token's bytes stay beyond the size, within the capacity
  vorn::desktop::wipe_text(text);
  EXPECT_EQ(std::string(text.data(), text.capacity()), std::string(text.capacity(), '\0'));

  auto value = vorn::json::parse_json_value(R"({"password":["one secret text",{"nested key":"two secret"}]})");
  ASSERT_TRUE(value);
  // Reached before the wiping: it overwrites the member names too.
  const auto& outer = *value->as_object()->begin();
  // References are kept into the parsed value itself, so the wipe has to overwrite the texts in
  // place; removing or replacing elements would leave these references dangling.
  const auto& list = *outer.second.as_list();
  const std::string& first = *list[0].as_text();
  const auto& member = *list[1].as_object()->begin();
  const std::string& second = *member.second.as_text();
  vorn::desktop::wipe_json_texts(*value);
  // Covers a member name and a text at both levels, so the wipe is shown to go down through the
  // list into the nested object.
  for (const std::string* wiped : {&outer.first, &first, &member.first, &second}) {
    EXPECT_EQ(std::string(wiped->data(), wiped->capacity()), std::string(wiped->capacity(), '\0'));
  }
}

}  // namespace
