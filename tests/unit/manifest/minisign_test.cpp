/*
 * Checks the minisign verifier with signatures made on the spot by throwaway keys. A good
 * signature must yield its trusted comment; each damaged one must yield the specific failure that
 * names what was wrong. Most refusals start from one good signature file and change a single
 * thing, so the expected failure can be traced to that change. The last test shows the one part of
 * the file that may change freely.
 */
#include "manifest/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "minisign_tool.hpp"

namespace vorn::manifest {
namespace {

constexpr std::string_view kMessage = "{\"payload\":\"bytes\"}\n";

class Minisign : public ::testing::Test {
 protected:
  MinisignKey key;
  MinisignKey other;
};

TEST_F(Minisign, verifies_prehashed_signature_and_gives_trusted_comment) {
  ASSERT_TRUE(key.ok());
  // The second comment holds a tab and a two-byte UTF-8 character, which must come back byte for
  // byte.
  for (const std::string comment : {"vorn-desktop 0.3.21", "tab\tand \xc3\xa9"}) {
    const auto result = verify_minisign(key.sign(kMessage, comment), kMessage, key.public_key());
    ASSERT_TRUE(result.has_value()) << comment;
    EXPECT_EQ(*result, comment);
  }
}

TEST_F(Minisign, refusals) {
  ASSERT_TRUE(key.ok() && other.ok());
  const auto good = key.sign(kMessage, "comment");
  ASSERT_FALSE(good.empty());
  // Works on a fresh copy each time, so edits never accumulate and offsets taken from the good
  // file stay valid in the copy.
  auto edit = [&](std::function<void(std::string&)> change) {
    auto file = good;
    change(file);
    return file;
  };
  // Lines count from 0, so 2 is the trusted comment line. The end offset is just past its last
  // character, before the line feed: flipping the byte at end - 1 turns "comment" into "commenu",
  // and inserting at the end lengthens it.
  const auto [comment_start, comment_end] = line_range(good, 2);
  struct Case {
    const char* what;
    std::string signature;
    std::string message;
    std::string public_key;
    SignatureFailure expected;
  };
  const std::string message(kMessage);
  std::string changed_message = message;
  // Index 3 is the first "a" of "payload"; 0x61 becomes 0x60, so the length stays the same and
  // only the content differs.
  changed_message[3] ^= 0x01;
  std::string truncated_key = key.public_key();
  // A public key is 42 bytes, or 56 base64 characters; 55 is not a multiple of four and cannot
  // decode.
  truncated_key.pop_back();
  // The same key bytes under the algorithm "ED": base64 of "ED" begins "RU".
  std::string key_named_ed = key.public_key();
  // "d" is 0x64 and "D" is 0x44, and that one differing bit falls in the second base64 character:
  // "RW" becomes "RU" while the key id and key bytes stay intact.
  key_named_ed[1] = 'U';
  const Case cases[] = {
      {"legacy signature", key.sign(kMessage, "comment", true), message, key.public_key(),
       SignatureFailure::legacy_algorithm},
      {"another key", other.sign(kMessage, "comment"), message, key.public_key(), SignatureFailure::key_mismatch},
      {"another key's text", good, message, other.public_key(), SignatureFailure::key_mismatch},
      {"message byte flipped", good, changed_message, key.public_key(), SignatureFailure::signature},
      {"line 2 key id flipped", flip_base64(good, 1, 5), message, key.public_key(), SignatureFailure::key_mismatch},
      {"line 2 signature flipped", flip_base64(good, 1, 40), message, key.public_key(), SignatureFailure::signature},
      {"line 2 algorithm changed", flip_base64(good, 1, 0), message, key.public_key(), SignatureFailure::encoding},
      {"line 3 comment byte flipped", edit([&](auto& f) { f[comment_end - 1] ^= 0x01; }), message,
       key.public_key(), SignatureFailure::global_signature},
      {"line 3 comment lengthened", edit([&](auto& f) { f.insert(comment_end, " "); }), message, key.public_key(),
       SignatureFailure::global_signature},
      {"line 4 flipped", flip_base64(good, 3, 10), message, key.public_key(), SignatureFailure::global_signature},
      {"line 4 stray low bits", with_stray_bit(good, 3), message,
       key.public_key(), SignatureFailure::encoding},
      {"line 2 shortened", edit([&](auto& f) { f.erase(line_range(f, 1).first, 4); }), message, key.public_key(),
       SignatureFailure::encoding},
      {"line 2 with a space", edit([&](auto& f) { f[line_range(f, 1).first + 4] = ' '; }), message,
       key.public_key(), SignatureFailure::encoding},
      {"key text too short", good, message, truncated_key, SignatureFailure::encoding},
      {"key of another algorithm", good, message, key_named_ed, SignatureFailure::encoding},
      {"CRLF lines", with_crlf(good), message, key.public_key(), SignatureFailure::layout},
      {"no final line feed", edit([](auto& f) { f.pop_back(); }), message, key.public_key(), SignatureFailure::layout},
      {"blank fifth line", good + "\n", message, key.public_key(), SignatureFailure::layout},
      {"capital U", edit([](auto& f) { f[0] = 'U'; }), message, key.public_key(), SignatureFailure::layout},
      {"untrusted prefix only in part", edit([](auto& f) { f.erase(17, 2); }), message, key.public_key(),
       SignatureFailure::layout},
      {"no trusted comment prefix", edit([&](auto& f) { f[comment_start] = 'T'; }), message, key.public_key(),
       SignatureFailure::layout},
      {"empty signature line", edit([&](auto& f) { const auto [s, e] = line_range(f, 1); f.erase(s, e - s); }),
       message, key.public_key(), SignatureFailure::layout},
      {"three lines", edit([&](auto& f) { f.erase(line_range(f, 3).first); }), message, key.public_key(),
       SignatureFailure::layout},
      {"invalid UTF-8", edit([](auto& f) { f.insert(20, "\xff"); }), message, key.public_key(),
       SignatureFailure::layout},
      {"empty file", "", message, key.public_key(), SignatureFailure::layout},
  };
  for (const auto& c : cases) {
    const auto result = verify_minisign(c.signature, c.message, c.public_key);
    // Must be fatal, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
  }
}

TEST_F(Minisign, untrusted_comment_is_not_signed) {
  ASSERT_TRUE(key.ok());
  auto signature = key.sign(kMessage, "comment");
  signature.replace(0, signature.find('\n'), "untrusted comment: anything at all");
  EXPECT_TRUE(verify_minisign(signature, kMessage, key.public_key()).has_value());
}

}  // namespace
}  // namespace vorn::manifest
