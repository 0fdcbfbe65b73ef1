/*
 * Checks the step that turns signed manifest bytes into a runtime manifest, with the release key
 * replaced through an environment variable by one generated for the test. Each case signs some
 * text, may alter the signature or the manifest afterwards, and then expects either acceptance or
 * one particular failure. Damage done before signing therefore tests the manifest rules, while
 * damage done after it tests the signature. The final test drops the override and looks at the
 * built-in key.
 */
#include "manifest/signed_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/writer.hpp"
#include "manifest/release_key.hpp"
#include "minisign_tool.hpp"
#include "runtime_manifests.hpp"
#include "scoped_env.hpp"

namespace vorn::manifest {
namespace {

using records::RuntimeManifest;
using records::RuntimeTarget;

// The variable runtime_release_key() consults before falling back to the built-in key.
constexpr const char* kKeyVariable = "VORN_TEST_RUNTIME_RELEASE_KEY";

RuntimeManifest windows_manifest() {
  auto m = valid_manifest();
  to_windows(m);
  return m;
}

// Searches from the start again after each erase, so a match formed by the joined ends is removed
// too. The piece must not be empty: an empty one is found at 0 every time and the loop would not
// end.
std::string remove_all(std::string text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece)) text.erase(at, piece.size());
  return text;
}

class SignedManifest : public ::testing::Test {
 protected:
  // Runs after the members are built, so a key that could not be made stops the test body here
  // rather than showing up as a puzzling refusal.
  void SetUp() override { ASSERT_TRUE(key.ok() && other.ok()); }

  MinisignKey key;
  MinisignKey other;
  // Must stay declared after key, since members are initialised in declaration order and this one
  // reads the public key.
  ScopedEnv release_key{kKeyVariable, key.public_key().c_str()};
};

TEST_F(SignedManifest, verifies_signed_canonical_manifest_of_either_target) {
  for (const auto& m : {valid_manifest(), windows_manifest()}) {
    const auto text = records::canonical_manifest_text(m);
    // The trusted comment binds schema, version and target; the version and target must agree with
    // the manifest's own fields.
    const auto comment =
        "vorn-runtime-manifest/v1 0.3.21 " + std::string(records::runtime_target_as_str(m.target));
    const auto verified = verify_manifest_signature(text, key.sign(text, comment));
    ASSERT_TRUE(verified.has_value()) << comment;
    EXPECT_EQ(*verified, m);
  }
}

// The order is size bounds, then signature, then manifest form, then the comment against the
// manifest. Cases with two faults pin it: an oversized manifest with a broken signature is
// OutOfBounds, and a non-canonical manifest with a wrong comment is BadManifest, although a wrong
// comment alone is BadSignature.
TEST_F(SignedManifest, refusals_in_check_order) {
  const std::string good = records::canonical_manifest_text(valid_manifest());
  const std::string windows = records::canonical_manifest_text(windows_manifest());
  const std::string comment = "vorn-runtime-manifest/v1 0.3.21 linux-x64";
  // Holds the same values as the good manifest in other bytes, so a refusal can only come from the
  // canonical form.
  const std::string pretty = json::to_indented_text(valid_manifest().to_json_value());
  using F = ManifestFailure;
  // The rows use designated initialisers, which must follow the declaration order of these fields;
  // a new field needs a default so that existing rows can leave it out.
  struct Case {
    const char* what;
    std::string manifest;                                    // the bytes signed
    std::string comment;                                     // the trusted comment signed
    std::function<void(std::string&)> signature = {};        // edits the signature file
    std::function<void(std::string&)> after = {};            // edits the manifest after signing
    const MinisignKey* signer = nullptr;                     // the release key unless set
    bool legacy = false;
    std::optional<F> expected = std::nullopt;                // nothing: verifies
  };
  // Puts the spaces before the last character, so the text still ends in its line feed. The text
  // must be non-empty and no longer than the target size, because the subtraction is unsigned and
  // would wrap.
  auto pad_to = [](std::string text, std::size_t size) {
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  // The change is made before signing, so the signature is valid and the broken field rule is what
  // gets refused.
  auto manifest_with = [](std::function<void(RuntimeManifest&)> change) {
    auto m = valid_manifest();
    change(m);
    return records::canonical_manifest_text(m);
  };
  // Both limits are tested from each side: 16384 manifest bytes get past the bounds and fail later
  // for not being canonical, while 16385 fail at once; a signature file of 8192 bytes verifies and
  // one of 8193 does not. In the flipped comment case the final "4" becomes "5", so the signed
  // "linux-x64" reads "linux-x65".
  const Case cases[] = {
      {.what = "manifest of 16384 bytes passes the bounds", .manifest = pad_to(good, 16384), .comment = comment,
       .expected = F::BadManifest},
      {.what = "manifest of 16385 bytes", .manifest = pad_to(good, 16385), .comment = comment,
       .expected = F::OutOfBounds},
      {.what = "empty manifest", .manifest = "", .comment = comment, .expected = F::OutOfBounds},
      {.what = "signature of 8192 bytes", .manifest = good, .comment = comment,
       .signature = [](auto& s) { s = with_file_size(s, 8192); }},
      {.what = "signature of 8193 bytes", .manifest = good, .comment = comment,
       .signature = [](auto& s) { s = with_file_size(s, 8193); }, .expected = F::OutOfBounds},
      {.what = "empty signature", .manifest = good, .comment = comment, .signature = [](auto& s) { s.clear(); },
       .expected = F::OutOfBounds},
      {.what = "bounds before anything else", .manifest = pad_to(good, 16385), .comment = comment,
       .signature = [](auto& s) { s[0] = 'U'; }, .expected = F::OutOfBounds},
      {.what = "CRLF lines", .manifest = good, .comment = comment,
       .signature = [](auto& s) { s = with_crlf(s); },
       .expected = F::BadSignature},
      {.what = "no final line feed", .manifest = good, .comment = comment,
       .signature = [](auto& s) { s.pop_back(); }, .expected = F::BadSignature},
      {.what = "blank fifth line", .manifest = good, .comment = comment, .signature = [](auto& s) { s += '\n'; },
       .expected = F::BadSignature},
      {.what = "capital U", .manifest = good, .comment = comment, .signature = [](auto& s) { s[0] = 'U'; },
       .expected = F::BadSignature},
      {.what = "legacy signature", .manifest = good, .comment = comment, .legacy = true,
       .expected = F::BadSignature},
      {.what = "another key", .manifest = good, .comment = comment, .signer = &other,
       .expected = F::BadSignature},
      {.what = "manifest byte flipped", .manifest = good, .comment = comment,
       .after = [](auto& m) { m[m.find("0.3.21")] = '1'; }, .expected = F::BadSignature},
      {.what = "line 2 byte flipped", .manifest = good, .comment = comment,
       .signature = [](auto& s) { s = flip_base64(s, 1, 50); }, .expected = F::BadSignature},
      {.what = "line 3 comment byte flipped", .manifest = good, .comment = comment,
       .signature = [](auto& s) { s[line_range(s, 2).second - 1] ^= 0x01; }, .expected = F::BadSignature},
      {.what = "line 4 byte flipped", .manifest = good, .comment = comment,
       .signature = [](auto& s) { s = flip_base64(s, 3, 20); }, .expected = F::BadSignature},
      {.what = "not JSON", .manifest = "runtime\n", .comment = comment, .expected = F::BadManifest},
      {.what = "a field rule broken", .manifest = manifest_with([](auto& m) { m.daemon.mode.reset(); }),
       .comment = comment, .expected = F::BadManifest},
      {.what = "pretty-printed", .manifest = pretty, .comment = comment, .expected = F::BadManifest},
      {.what = "no final line feed in the manifest", .manifest = good.substr(0, good.size() - 1),
       .comment = comment, .expected = F::BadManifest},
      {.what = "keys in declaration order", .manifest = valid_manifest().to_json() + "\n", .comment = comment,
       .expected = F::BadManifest},
      {.what = "an extra key", .manifest = "{\"extra\":1," + good.substr(1), .comment = comment,
       .expected = F::BadManifest},
      {.what = "windows manifest without its null modes", .manifest = remove_all(windows, "\"mode\":null,"),
       .comment = "vorn-runtime-manifest/v1 0.3.21 windows-x64", .expected = F::BadManifest},
      {.what = "comment naming another version", .manifest = good,
       .comment = "vorn-runtime-manifest/v1 0.3.22 linux-x64", .expected = F::BadSignature},
      {.what = "comment naming another target", .manifest = good,
       .comment = "vorn-runtime-manifest/v1 0.3.21 windows-x64", .expected = F::BadSignature},
      {.what = "comment with another schema", .manifest = good,
       .comment = "vorn-runtime-manifest/v2 0.3.21 linux-x64", .expected = F::BadSignature},
      {.what = "not canonical and a wrong comment", .manifest = pretty,
       .comment = "vorn-runtime-manifest/v1 0.3.22 linux-x64", .expected = F::BadManifest},
  };
  for (const auto& c : cases) {
    // The signer stays null in most rows because the fixture's key is the one the override names
    // as the release key.
    const auto& signer = c.signer != nullptr ? *c.signer : key;
    auto signature = signer.sign(c.manifest, c.comment, c.legacy);
    ASSERT_FALSE(signature.empty()) << c.what;
    // An empty std::function throws when called, so rows without an edit have to be skipped.
    if (c.signature) c.signature(signature);
    auto manifest = c.manifest;
    // Alters a copy made after signing, so the signature still belongs to the original bytes.
    if (c.after) c.after(manifest);
    const auto result = verify_manifest_signature(manifest, signature);
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.expected) << c.what;
    }
  }
}

TEST_F(SignedManifest, release_key_is_the_built_in_one_unless_a_test_sets_it) {
  EXPECT_EQ(runtime_release_key(), key.public_key());
  // Hides the fixture's override for the rest of this test; being a local, it is destroyed before
  // the fixture's own ScopedEnv.
  ScopedEnv unset(kKeyVariable, nullptr);
  const auto built_in = runtime_release_key();
  // 56 base64 characters carry 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  EXPECT_EQ(built_in.size(), 56u);
  EXPECT_NE(built_in, key.public_key());
  // A manifest signed with a key of the test's own is then refused.
  const auto text = records::canonical_manifest_text(valid_manifest());
  // Manifest, comment and signature are all well formed here, so the key is the only thing left to
  // refuse.
  const auto result = verify_manifest_signature(text, key.sign(text, "vorn-runtime-manifest/v1 0.3.21 linux-x64"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ManifestFailure::BadSignature);
}

}  // namespace
}  // namespace vorn::manifest
