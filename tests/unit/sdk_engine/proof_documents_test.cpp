/*
 * Tests the steps that turn proof texts into checked facts about an engine, one function at a time
 * and without an engine on disk. parse_proof_json reads the text, read_release_target takes the
 * engine's target from the manifest, and check_installed_inventory holds the file list against
 * that target, the inventory entry and the manifest's digest. verify_proof_signature judges the
 * signature over the raw text. The tables start from an accepted input and change one point, or
 * two that must agree, so that a refusal can be laid to that point.
 */
#include "sdk_engine/proof_documents.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "minisign_tool.hpp"
#include "scoped_env.hpp"

namespace vorn::sdk_engine {
namespace {

// Well-formed digests of 64 lowercase hex digits, different from each other so that a mix-up
// shows.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The inventory entry that the documents below have to agree with in version, chromium and target.
// Its size of 100 plays no part in check_installed_inventory, which still accepts a list with a 4
// GiB file.
records::BrowserWire engine() {
  return {"131.0.6778.86-vorn.2", "131.0.6778.86", "linux-x64", "/h/browsers/131.0.6778.86-vorn.2",
          "/h/browsers/131.0.6778.86-vorn.2/browser/vorn-browser", "2026-12-17T05:00:00Z", 100, true};
}

TEST(ProofDocuments, digests_ancestors_and_the_json_reader) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Outermost folder first, with the file itself left out; a file at the top has none.
  EXPECT_EQ(file_ancestors("a/b/c"), (std::vector<std::string_view>{"a", "a/b"}));
  EXPECT_TRUE(file_ancestors("a").empty());

  EXPECT_TRUE(parse_proof_json(R"({"a":[1,2]})"));
  // In turn: a byte-order mark, a cut object, a repeated key, text after the value, and no text.
  for (const char* text : {"\xef\xbb\xbf{}", "{", R"({"a":1,"a":2})", "{} x", ""}) {
    EXPECT_FALSE(parse_proof_json(text)) << text;
  }
}

// A manifest.json whose target entry is `target` (the members inside the braces).
std::string manifest(const std::string& target, const std::string& head = R"("schema":"vorn-release-manifest/v1")") {
  // The closing braces end the target entry, the targets and the document. A case passes another
  // head to change the schema while version and chromium go on agreeing with engine().
  return "{" + head + R"(,"version":"131.0.6778.86-vorn.2","chromium":"131.0.6778.86","targets":{"linux-x64":{)" +
         target + "}}}";
}

TEST(ProofDocuments, release_target_of_the_engine) {
  // 5368709120 is 5 times 1073741824, exactly 5 GiB, and is accepted; the table refuses one byte
  // more.
  const std::string base = R"("file":"engine.tar.zst","size":5368709120,"sha256":")" + kA + R"(","binary":"vorn-browser")";
  const ReleaseTarget full{"engine.tar.zst", 5368709120, kA, "vorn-browser", kB};
  // A digest of another type, a number or null, reads as absent, whereas a string that is not a
  // lowercase digest refuses the whole target.
  ReleaseTarget without = full;
  without.binary_sha256.reset();
  const std::string schema = R"("schema":"vorn-release-manifest/v1")";
  struct Case {
    const char* what;
    std::string text;
    std::optional<ReleaseTarget> target;
  };
  // An unknown member such as extra is tolerated in a target entry. The size has to be written as
  // a whole number: 1.0 is refused although its value is 1, and so is the string "1".
  const Case cases[] = {
      {"with the binary digest", manifest(base + R"(,"binary_sha256":")" + kB + R"(","extra":1)"), full},
      {"binary digest a number", manifest(base + R"(,"binary_sha256":5)"), without},
      {"binary digest null", manifest(base + R"(,"binary_sha256":null)"), without},
      {"binary digest upper case", manifest(base + R"(,"binary_sha256":")" + std::string(64, 'B') + "\""), {}},
      {"size 0", manifest(R"("file":"e","size":0,"sha256":")" + kA + R"(","binary":"b")"), {}},
      {"size above 5 GiB", manifest(R"("file":"e","size":5368709121,"sha256":")" + kA + R"(","binary":"b")"), {}},
      {"size 1.0", manifest(R"("file":"e","size":1.0,"sha256":")" + kA + R"(","binary":"b")"), {}},
      {"size -1", manifest(R"("file":"e","size":-1,"sha256":")" + kA + R"(","binary":"b")"), {}},
      {"size a text", manifest(R"("file":"e","size":"1","sha256":")" + kA + R"(","binary":"b")"), {}},
      {"no binary", manifest(R"("file":"e","size":1,"sha256":")" + kA + "\""), {}},
      {"file not a proof path", manifest(R"("file":"a/../e","size":1,"sha256":")" + kA + R"(","binary":"b")"), {}},
      {"binary not a proof path", manifest(R"("file":"e","size":1,"sha256":")" + kA + R"(","binary":"/b")"), {}},
      {"short digest", manifest(R"("file":"e","size":1,"sha256":"aa","binary":"b")"), {}},
      {"another schema", manifest(base, R"("schema":"vorn-release-manifest/v2")"), {}},
      {"another version", "{" + schema + R"(,"version":"131.0.6778.86-vorn.3","chromium":"131.0.6778.86","targets":{}})",
       {}},
      {"another chromium", "{" + schema + R"(,"version":"131.0.6778.86-vorn.2","chromium":"131.0.6778.87","targets":{}})",
       {}},
      {"only another target", "{" + schema +
           R"(,"version":"131.0.6778.86-vorn.2","chromium":"131.0.6778.86","targets":{"windows-x64":{}}})", {}},
      {"targets a list", "{" + schema + R"(,"version":"131.0.6778.86-vorn.2","chromium":"131.0.6778.86","targets":[]})",
       {}},
      {"a list", "[]", {}},
  };
  for (const auto& c : cases) {
    const auto value = parse_proof_json(c.text);
    // The text has to parse, so that a refusal below comes from read_release_target and not from
    // the JSON reader.
    ASSERT_TRUE(value) << c.what;
    const auto target = read_release_target(*value, engine());
    EXPECT_EQ(target ? std::optional(*target) : std::nullopt, c.target) << c.what;
  }
}

// Directories a and a/b, files a/b/c and a/d (the binary), and the matching target.
struct InventoryCase {
  // kC is the manifest digest that the test passes in. The archive repeats the target's file, size
  // and digest, and the files carry no mode.
  records::Inventory inventory{"vorn-engine-installed-files/v1",
                               1,
                               "131.0.6778.86-vorn.2",
                               "131.0.6778.86",
                               "linux-x64",
                               kC,
                               {"engine.tar.zst", 5, kA},
                               "a/d",
                               {"a", "a/b"},
                               {{"a/b/c", 3, kA, std::nullopt}, {"a/d", 4, kB, std::nullopt}}};
  // kB is also the listed digest of a/d; the two have to agree while binary_sha256 is present.
  ReleaseTarget target{"engine.tar.zst", 5, kA, "a/d", kB};
};

TEST(ProofDocuments, installed_inventory_rules) {
  using records::EngineFile;
  struct Case {
    const char* what;
    std::function<void(InventoryCase&)> change;
    bool accepted;
  };
  // Changes made to both inventory and target keep the two in agreement, so that the refusal comes
  // from the value itself, as with archive size 0 or the binary a//d. A mode is refused even when
  // it is 0, so its presence is what counts. A folder may be listed without files, but a/b may not
  // be left out while a/b/c lies in it.
  const Case cases[] = {
      {"as listed", [](InventoryCase&) {}, true},
      {"a listed folder without files", [](InventoryCase& c) { c.inventory.directories.push_back("z"); }, true},
      {"no binary digest, binary not a file",
       [](InventoryCase& c) {
         // With no digest to compare, the binary need not be in the list; with one, the a/x case
         // below is refused.
         c.target.binary_sha256.reset();
         c.target.binary = c.inventory.binary = "absent";
       },
       true},
      {"without a/b", [](InventoryCase& c) { c.inventory.directories = {"a"}; }, false},
      {"a file also named a",
       [](InventoryCase& c) { c.inventory.files.insert(c.inventory.files.begin(), EngineFile{"a", 1, kA, {}}); }, false},
      {"a mode 0", [](InventoryCase& c) { c.inventory.files[0].mode = 0; }, false},
      {"a mode 0644", [](InventoryCase& c) { c.inventory.files[1].mode = 0644; }, false},
      {"files out of order", [](InventoryCase& c) { std::swap(c.inventory.files[0], c.inventory.files[1]); }, false},
      {"a file twice", [](InventoryCase& c) { c.inventory.files.push_back(c.inventory.files[1]); }, false},
      {"folders out of order", [](InventoryCase& c) { c.inventory.directories = {"a/b", "a"}; }, false},
      {"a folder twice", [](InventoryCase& c) { c.inventory.directories = {"a", "a", "a/b"}; }, false},
      {"a folder not a proof path", [](InventoryCase& c) { c.inventory.directories.push_back("a/"); }, false},
      {"a file not a proof path", [](InventoryCase& c) { c.inventory.files[0].path = "a/b/c."; }, false},
      {"a file digest upper case", [](InventoryCase& c) { c.inventory.files[0].sha256 = std::string(64, 'A'); }, false},
      {"4096 entries",
       [](InventoryCase& c) {
         // Files and folders count together: two of each plus 4092 make 4096. Numbers from 10000
         // up keep five digits here, so text order equals number order and the list stays sorted.
         for (int i = 0; i < 4092; ++i) c.inventory.directories.push_back("a/b/" + std::to_string(10000 + i));
       },
       true},
      {"4097 entries",
       [](InventoryCase& c) {
         for (int i = 0; i < 4093; ++i) c.inventory.directories.push_back("a/b/" + std::to_string(10000 + i));
       },
       false},
      {"no files", [](InventoryCase& c) { c.inventory.files.clear(); }, false},
      {"a file of 4 GiB", [](InventoryCase& c) { c.inventory.files[0].size = 4294967296; }, true},
      {"a file above 4 GiB", [](InventoryCase& c) { c.inventory.files[0].size = 4294967297; }, false},
      {"more than 8 GiB in all",
       [](InventoryCase& c) {
         // Twice 4294967296 is 8589934592, exactly 8 GiB with both files at their own limit, so
         // the one-byte file exceeds only the total. Its name a/e sorts after a/d, which keeps the
         // order rule satisfied.
         c.inventory.files[0].size = 4294967296;
         c.inventory.files[1].size = 4294967296;
         c.inventory.files.push_back(EngineFile{"a/e", 1, kA, {}});
       },
       false},
      {"another schema", [](InventoryCase& c) { c.inventory.schema = "vorn-engine-installed-files/v2"; }, false},
      {"revision 2", [](InventoryCase& c) { c.inventory.proof_revision = 2; }, false},
      {"another version", [](InventoryCase& c) { c.inventory.version = "131.0.6778.86-vorn.3"; }, false},
      {"another chromium", [](InventoryCase& c) { c.inventory.chromium = "131.0.6778.87"; }, false},
      {"another target", [](InventoryCase& c) { c.inventory.target = "windows-x64"; }, false},
      {"another manifest digest", [](InventoryCase& c) { c.inventory.release_manifest_sha256 = kB; }, false},
      {"another archive file", [](InventoryCase& c) { c.inventory.archive.file = "other.tar.zst"; }, false},
      {"another archive size", [](InventoryCase& c) { c.inventory.archive.size = 6; }, false},
      {"another archive digest", [](InventoryCase& c) { c.inventory.archive.sha256 = kB; }, false},
      {"archive size 0", [](InventoryCase& c) { c.inventory.archive.size = c.target.size = 0; }, false},
      {"another binary", [](InventoryCase& c) { c.inventory.binary = "a/b/c"; }, false},
      {"binary not a proof path", [](InventoryCase& c) { c.inventory.binary = c.target.binary = "a//d"; }, false},
      {"manifest binary digest differs", [](InventoryCase& c) { c.target.binary_sha256 = kC; }, false},
      {"manifest binary not among the files",
       [](InventoryCase& c) { c.target.binary = c.inventory.binary = "a/x"; }, false},
  };
  for (const auto& c : cases) {
    InventoryCase input;
    c.change(input);
    EXPECT_EQ(check_installed_inventory(input.inventory, engine(), input.target, kC).has_value(), c.accepted)
        << c.what;
  }
}

class ProofSignatures : public ::testing::Test {
 protected:
  MinisignKey key;
  MinisignKey other;
  // Only key is made known to the verifier, so a signature by other has to be refused. It must
  // follow key, whose public key it reads.
  ScopedEnv trusted{"VORN_TEST_RUNTIME_RELEASE_KEY", key.public_key().c_str()};
};

TEST_F(ProofSignatures, signatures_made_by_the_minisign_tool) {
  ASSERT_TRUE(key.ok() && other.ok());
  const std::string document = R"({"schema":"vorn-engine-installed-files/v1"})";
  const std::string comment = "vorn-engine-installed-files/v1 131.0.6778.86-vorn.2 linux-x64 revision 1";
  const std::string good = key.sign(document, comment);
  // Lines count from 0, so 2 is the trusted comment, the third of the four lines in a minisign
  // signature.
  const auto [comment_start, comment_end] = line_range(good, 2);
  std::string empty_comment = good;
  empty_comment.replace(comment_start, comment_end - comment_start, "trusted comment: ");
  std::string flipped = document;
  // Turns the e of schema into d: one bit differs and the length stays the same.
  flipped[5] ^= 0x01;
  struct Case {
    const char* what;
    std::string document;
    std::string signature;
    std::optional<std::string> required;
    std::optional<SignatureRefusal> refusal;
  };
  // A valid signature is not enough when a comment is required: the one made for revision 2 holds,
  // yet is refused for its trusted comment. Faults of form, such as a missing or fifth line or
  // carriage returns, are reported as shape, apart from a signature that does not hold.
  const Case cases[] = {
      {"no comment required", document, good, std::nullopt, std::nullopt},
      {"the required comment", document, good, comment, std::nullopt},
      {"the comment of another revision", document, key.sign(document, comment.substr(0, comment.size() - 1) + "2"),
       comment, SignatureRefusal::trusted_comment},
      // The shape passes; the global signature does not cover an empty comment.
      {"an empty trusted comment", document, empty_comment, std::nullopt, SignatureRefusal::signature},
      {"three lines", document, good.substr(0, line_range(good, 3).first), std::nullopt, SignatureRefusal::shape},
      {"five lines", document, good + "x\n", std::nullopt, SignatureRefusal::shape},
      {"carriage returns", document, with_crlf(good), std::nullopt, SignatureRefusal::shape},
      {"legacy signature", document, key.sign(document, comment, true), std::nullopt, SignatureRefusal::signature},
      {"a flipped document byte", flipped, good, std::nullopt, SignatureRefusal::signature},
      {"another key", document, other.sign(document, comment), comment, SignatureRefusal::signature},
  };
  for (const auto& c : cases) {
    const auto verified = verify_proof_signature(c.document, c.signature, c.required);
    EXPECT_EQ(verified ? std::nullopt : std::optional(verified.error()), c.refusal) << c.what;
  }
  // The text built from the inventory entry has to equal the one the cases above require, down to
  // its ending in revision 1.
  EXPECT_EQ(installed_files_comment(engine()), comment);
}

}  // namespace
}  // namespace vorn::sdk_engine
