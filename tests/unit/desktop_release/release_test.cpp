/*
 * Checks that a desktop release is accepted only when its release.json, its checksum list and the
 * signature over that list agree with each other and with the runtime manifest. A good release is
 * built in stages, and a Change alters one or more of them; the later stages are computed from the
 * altered text, so a case fails for the fault it names and not for a stale hash or signature. The
 * large table then pins the kind of failure for each fault and, with rows that carry two faults,
 * the order of the checks. Smaller tests cover the expected target, the helper that makes a
 * release, and the values a verified release carries.
 */
#include "desktop_release/release.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/writer.hpp"
#include "desktop_release_fixture.hpp"
#include "minisign_tool.hpp"
#include "scoped_env.hpp"

namespace vorn::desktop_release {
namespace {

using json::JsonObject;
using json::JsonObjectBuilder;
using json::JsonValue;
using records::RuntimeManifest;
using F = ReleaseFailure;

// Digests here have the accepted form, 64 lower-case hex digits. This one differs from kOtherHash,
// so a result shows which entry it was read from.
const std::string kShellHash(64, '1');
const std::string& kOtherHash = kOtherReleaseSha256;

// The two commits are filled with different letters, so that a mix-up of the commit and the SDK
// commit would show in the verified release.
RuntimeManifest runtime(std::string version = "0.3.21") {
  RuntimeManifest m;
  m.schema = "vorn-runtime-manifest/v1";
  m.app_version = std::move(version);
  m.target = records::RuntimeTarget::linux_x64;
  m.source = {std::string(40, 'a'), std::string(40, 'b')};
  return m;
}

// Returns a reference into `doc`, so changes through it alter the document itself. The member must
// exist and be an object, as nothing is checked before it is dereferenced.
JsonObject& object(JsonValue& doc, std::string_view name) { return *doc.as_object()->find(name)->as_object(); }
JsonObject& deb_entry(JsonValue& doc) { return *object(doc, "files").find("linux-x86_64-deb")->as_object(); }
// The hashes kept for this platform's package; they stand apart from its entry in "files", under
// the same key.
JsonObject& deb_integrity(JsonValue& doc) {
  return *object(doc, "integrity").find("linux-x86_64-deb")->as_object();
}

// The stages at which a case changes the good release, in the order they apply.
struct Change {
  // Applied before anything is derived, so a new app_version reaches the document, the sums and
  // the comment alike and the release stays consistent.
  std::function<void(RuntimeManifest&)> manifest = {};
  // Works on the JSON tree; `release` below works on the finished text and can make what a tree
  // cannot hold, such as a repeated key or text after the end.
  std::function<void(JsonValue&)> document = {};
  std::function<void(std::string&)> release = {};  // release.json, before the sums are made
  std::function<void(std::string&)> sums = {};     // before they are signed
  std::string comment = {};                        // "vorn-desktop " + the version unless set
  const MinisignKey* signer = nullptr;             // the release key unless set
  // Changes the signature text after signing, for its size and line endings.
  std::function<void(std::string&)> signature = {};
  // The sums then still carry the hash of the earlier text, so a changed release.json no longer
  // matches its line.
  std::function<void(std::string&)> release_after = {};  // after the sums are signed
};

// What verify_desktop_release is given, with the manifest as the case changed it.
struct Release {
  RuntimeManifest manifest;
  std::string release;
  std::string sums;
  std::string signature;
};

// Lengthens the sums with lines of further files to exactly `size` bytes.
void pad_sums(std::string& sums, std::size_t size) {
  // A line takes 67 bytes besides its name: 64 for the hash, two spaces and the line feed. The
  // number in each name keeps the names different.
  for (int n = 0; sums.size() < size; ++n) {
    const auto left = size - sums.size();
    const auto name_length = left > 307 ? std::min<std::size_t>(200, left - 68 - 67) : left - 67;
    auto name = "f" + std::to_string(n) + ".";
    name.resize(name_length, 'x');
    sums += sums_line(kOtherHash, name);
  }
}

// Lengthens release.json with a top-level member to exactly `size` bytes.
void pad_release(std::string& release, std::size_t size) {
  const std::string head = "  \"padding\": \"", tail = "\",\n";
  // Position 2 is just after the opening brace and its line feed, so the padding becomes the first
  // member. Head and tail take 17 bytes: a text of 2000 bytes needs 522271 fill characters to
  // reach 524288. `size` must leave room for those 17, since the count is unsigned.
  release.insert(2, head + std::string(size - release.size() - head.size() - tail.size(), 'x') + tail);
}

// Puts the number 1 inside `depth` lists. The document's own object is one more level, so a depth
// of 31 gives the 32 levels that are accepted and 32 gives one too many.
JsonValue nested_lists(int depth) {
  JsonValue value = 1;
  for (int i = 0; i < depth; ++i) value = json::JsonList{value};
  return value;
}

class DesktopRelease : public ::testing::Test {
 protected:
  // Stops before a test runs if a key pair could not be made; otherwise the refusals expected
  // below could come from a missing key.
  void SetUp() override { ASSERT_TRUE(key.ok() && other.ok()); }

  // Builds the release from the manifest down, with each step of the Change placed right after the
  // text it alters.
  Release make(const Change& change) const {
    Release r;
    r.manifest = runtime();
    if (change.manifest) change.manifest(r.manifest);
    auto doc = desktop_release_document(r.manifest, kShellHash);
    if (change.document) change.document(doc);
    r.release = json::to_indented_text(doc);
    if (change.release) change.release(r.release);
    // Hashes the text as it now stands, so a changed release.json still matches its line and the
    // check of the document itself is reached.
    r.sums = desktop_release_sums(r.release, r.manifest.app_version);
    if (change.sums) change.sums(r.sums);
    const auto comment = change.comment.empty() ? desktop_release_comment(r.manifest.app_version) : change.comment;
    // Signs the sums after their change, so a malformed list still has a good signature and is
    // refused for its lines. The comment goes in here too, which lets a case sign a wrong one
    // correctly.
    r.signature = (change.signer != nullptr ? *change.signer : key).sign(r.sums, comment);
    if (change.signature) change.signature(r.signature);
    if (change.release_after) change.release_after(r.release);
    return r;
  }

  MinisignKey key;
  // Its public key is not put into the environment, so what it signs counts as signed by another
  // key.
  MinisignKey other;
  // Has to come after `key`, whose public key it hands to the verification through the
  // environment.
  ScopedEnv release_key{"VORN_TEST_RUNTIME_RELEASE_KEY", key.public_key().c_str()};
};

// The version occurs in the file name, the signature's name and twice in the address; verification
// compares the document's entry with these values.
TEST_F(DesktopRelease, expected_target_of_this_platform) {
  const auto target = expected_release_target("0.3.21");
  EXPECT_EQ(target.key, "linux-x86_64-deb");
  EXPECT_EQ(target.os, "linux");
  EXPECT_EQ(target.arch, "x86_64");
  EXPECT_EQ(target.installer, "deb");
  EXPECT_EQ(target.file, "Vorn_0.3.21_amd64.deb");
  EXPECT_EQ(target.signature_file, "Vorn_0.3.21_amd64.deb.sig");
  EXPECT_EQ(target.url, "https://releases.vorn.example/vorn-releases/desktop/0.3.21/Vorn_0.3.21_amd64.deb");
}

TEST_F(DesktopRelease, fixture_release_names_the_executables_digest) {
  // On Linux this path is the running program, so the digest is that of the test executable
  // itself.
  const std::string own_digest = file_sha256_hex("/proc/self/exe");
  const auto manifest = runtime();
  const DesktopReleaseFiles files = make_desktop_release(key, manifest, own_digest);
  const auto verified = verify_desktop_release(files.release, files.sums, files.signature, manifest);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->shell_sha256, own_digest);
  EXPECT_EQ(verified->version, manifest.app_version);
  // The same files are refused for a runtime of another version, although the signature is good.
  EXPECT_FALSE(verify_desktop_release(files.release, files.sums, files.signature, runtime("0.3.22")));
}

TEST_F(DesktopRelease, verified_release_carries_documents_commits_and_this_platforms_shell_hash) {
  const auto r = make({.document = [](auto& d) {
    // Another platform's hashes are added with a different value, so taking the wrong entry would
    // give kOtherHash instead of kShellHash.
    object(d, "integrity").insert("windows-x86_64", JsonObjectBuilder()
                                                       .put("shell_sha256", kOtherHash)
                                                       .put("sidecar_sha256", kOtherHash)
                                                       .put("bundle_sha256", kOtherHash)
                                                       .finish());
  }});
  const auto verified = verify_desktop_release(r.release, r.sums, r.signature, r.manifest);
  ASSERT_TRUE(verified.has_value());
  // After the three texts come the version, the commit, the SDK commit and the shell hash of this
  // platform.
  EXPECT_EQ(*verified, (VerifiedRelease{r.release, r.sums, r.signature, "0.3.21", std::string(40, 'a'),
                                        std::string(40, 'b'), kShellHash}));
}

TEST_F(DesktopRelease, mutations_in_check_order) {
  // Writes the line by hand instead of through sums_line, so a name or hash can break the format:
  // the name " other.txt" makes three spaces.
  auto extra_line = [](std::string name, std::string hash = kOtherHash) {
    return [name, hash](std::string& sums) { sums += hash + "  " + name + "\n"; };
  };
  // insert() replaces the value of a member that is already there, so "os" is changed in place,
  // while a new name such as "notes" adds a ninth member.
  auto member = [](std::string name, JsonValue value) {
    return [name, value](JsonValue& doc) { deb_entry(doc).insert(name, value); };
  };
  // Used together with broken sums and another signer: BadRelease shows that the runtime's target
  // is looked at before either of them.
  const auto windows = [](RuntimeManifest& m) { m.target = records::RuntimeTarget::windows_x64; };
  struct Case {
    const char* what;
    Change change;
    std::optional<F> expected;  // nothing: verifies
  };
  // Limits are tested on both sides and are themselves accepted: 524288 bytes pass and 524289 do
  // not. Rows with two faults fix the order: sums that are not UTF-8 under another key give
  // BadSums, so the encoding comes before the signature, and a wrong comment with a bad field or
  // bad sums gives the other fault, so the comment comes last.
  const Case cases[] = {
      {"good release", {}, std::nullopt},
      // Bounds.
      {"release of 524288 bytes", {.release = [](auto& t) { pad_release(t, 524288); }}, std::nullopt},
      {"release of 524289 bytes", {.release = [](auto& t) { pad_release(t, 524289); }}, F::OutOfBounds},
      {"empty release", {.release_after = [](auto& t) { t.clear(); }}, F::OutOfBounds},
      {"sums of 131072 bytes", {.sums = [](auto& s) { pad_sums(s, 131072); }}, std::nullopt},
      {"sums of 131073 bytes", {.sums = [](auto& s) { pad_sums(s, 131073); }}, F::OutOfBounds},
      {"empty sums", {.sums = [](auto& s) { s.clear(); }}, F::OutOfBounds},
      {"signature of 8192 bytes", {.signature = [](auto& s) { s = with_file_size(s, 8192); }}, std::nullopt},
      {"signature of 8193 bytes", {.signature = [](auto& s) { s = with_file_size(s, 8193); }}, F::OutOfBounds},
      {"empty signature", {.signature = [](auto& s) { s.clear(); }}, F::OutOfBounds},
      // The runtime's target, before the sums or the signature are looked at.
      {"windows-x64 runtime",
       {.manifest = windows, .sums = [](auto& s) { s += "\xff\n"; }, .signer = &other}, F::BadRelease},
      // The sums' encoding, then their signature.
      {"sums not UTF-8 under another key", {.sums = [](auto& s) { s += "\xff\n"; }, .signer = &other}, F::BadSums},
      {"another key", {.signer = &other}, F::BadSignature},
      {"CRLF signature", {.signature = [](auto& s) { s = with_crlf(s); }}, F::BadSignature},
      // The checksum lines.
      {"CRLF sums under a good signature", {.sums = [](auto& s) { s = with_crlf(s); }}, F::BadSums},
      {"sums without final line feed", {.sums = [](auto& s) { s.pop_back(); }}, F::BadSums},
      {"blank line", {.sums = [](auto& s) { s += "\n"; }}, F::BadSums},
      {"one space", {.sums = [](auto& s) { s += kOtherHash + " other.txt\n"; }}, F::BadSums},
      {"three spaces", {.sums = extra_line(" other.txt")}, F::BadSums},
      {"upper-case hash", {.sums = extra_line("other.txt", std::string(64, 'D'))}, F::BadSums},
      {"short hash", {.sums = extra_line("other.txt", std::string(63, 'd'))}, F::BadSums},
      {"name with a slash", {.sums = extra_line("dir/other.txt")}, F::BadSums},
      {"name with a space", {.sums = extra_line("other file.txt")}, F::BadSums},
      {"name ..x", {.sums = extra_line("..x")}, F::BadSums},
      {"name x..y", {.sums = extra_line("x..y")}, F::BadSums},
      {"name .hidden", {.sums = extra_line(".hidden")}, F::BadSums},
      {"name ending in a dot", {.sums = extra_line("other.")}, F::BadSums},
      {"name COM1.exe", {.sums = extra_line("COM1.exe")}, F::BadSums},
      {"name nul.txt", {.sums = extra_line("nul.txt")}, F::BadSums},
      {"name Aux.tar.gz", {.sums = extra_line("Aux.tar.gz")}, F::BadSums},
      {"names COM0, COM10 and console", {.sums = [](auto& s) {
         // Device names are refused by the part before the first dot, whatever the letter case, as
         // in "nul.txt" and "Aux.tar.gz". The whole part has to match, and so these three names
         // pass.
         s += sums_line(kOtherHash, "COM0.exe") + sums_line(kOtherHash, "COM10.exe") + sums_line(kOtherHash, "console.txt");
       }},
       std::nullopt},
      {"name of 240 characters", {.sums = extra_line(std::string(240, 'n'))}, std::nullopt},
      {"name of 241 characters", {.sums = extra_line(std::string(241, 'n'))}, F::BadSums},
      {"release.json beside RELEASE.JSON", {.sums = extra_line("RELEASE.JSON")}, F::BadSums},
      {"no line for release.json", {.sums = [](auto& s) { s.erase(0, s.find('\n') + 1); }}, F::BadSums},
      {"release.json changed after the sums", {.release_after = [](auto& t) { t[t.find("Vorn\"")] = 'W'; }},
       F::BadSums},
      // The document.
      {"not an object", {.release = [](auto& t) { t = "[]\n"; }}, F::BadRelease},
      {"not UTF-8", {.release = [](auto& t) { t.insert(t.find("Vorn\""), "\xff"); }}, F::BadRelease},
      {"trailing text", {.release = [](auto& t) { t += "x"; }}, F::BadRelease},
      {"repeated key", {.release = [](auto& t) { t.insert(2, "  \"product\": \"Vorn\",\n"); }}, F::BadRelease},
      {"repeated key in git",
       {.release = [](auto& t) { t.insert(t.find("\"git\": {") + 8, "\"x\": 1, \"x\": 1,"); }}, F::BadRelease},
      {"value 32 levels deep", {.document = [](auto& d) { d.as_object()->insert("deep", nested_lists(31)); }},
       std::nullopt},
      {"value 33 levels deep", {.document = [](auto& d) { d.as_object()->insert("deep", nested_lists(32)); }},
       F::BadRelease},
      {"schema", {.document = [](auto& d) { d.as_object()->insert("schema", "vorn-desktop-release/v2"); }},
       F::BadRelease},
      {"product", {.document = [](auto& d) { d.as_object()->insert("product", "vorn"); }}, F::BadRelease},
      {"another version", {.document = [](auto& d) { d.as_object()->insert("version", "0.3.22"); }},
       F::BadRelease},
      {"another commit", {.document = [](auto& d) { object(d, "git").insert("commit", std::string(40, 'c')); }},
       F::BadRelease},
      {"sdk_commit at the top level", {.document = [](auto& d) {
         // Extra members at the top level are allowed, as a later row shows, so the refusal comes
         // from the commit missing in "git".
         d.as_object()->insert("sdk_commit", std::string(40, 'b'));
         object(d, "git").erase("sdk_commit");
       }},
       F::BadRelease},
      {"public key file", {.document = [](auto& d) { object(d, "signature").insert("public_key_file", "key.pub"); }},
       F::BadRelease},
      {"minisig name", {.document = [](auto& d) { object(d, "signature").insert("minisig", "SHA256SUMS.sig"); }},
       F::BadRelease},
      {"extra members at the top, in git and in signature", {.document = [](auto& d) {
         // These three objects may grow without breaking older readers. The platform's entries in
         // "files" and "integrity" are closed: one more member there is refused.
         d.as_object()->insert("notes", "text");
         object(d, "git").insert("branch", "main");
         object(d, "signature").insert("algorithm", "ed25519");
       }},
       std::nullopt},
      {"other platforms", {.document = [](auto& d) {
         // An entry with nothing but "os" passes under another platform's key, so such entries are
         // not held to the form required of this platform's.
         object(d, "files").insert("windows-x86_64", JsonObjectBuilder().put("os", "windows").finish());
       }},
       std::nullopt},
      {"no entry for this platform", {.document = [](auto& d) { object(d, "files").erase("linux-x86_64-deb"); }},
       F::BadRelease},
      {"a ninth member", {.document = member("notes", "text")}, F::BadRelease},
      {"no url", {.document = [](auto& d) { deb_entry(d).erase("url"); }}, F::BadRelease},
      {"os windows", {.document = member("os", "windows")}, F::BadRelease},
      {"arch amd64", {.document = member("arch", "amd64")}, F::BadRelease},
      {"installer nsis", {.document = member("installer", "nsis")}, F::BadRelease},
      {"another file name", {.document = member("file", "Vorn_0.3.21_x64-setup.exe")}, F::BadRelease},
      {"another signature file", {.document = member("signature_file", "Vorn_0.3.21_amd64.sig")}, F::BadRelease},
      {"url over http",
       {.document = member("url", "http://releases.vorn.example/vorn-releases/desktop/0.3.21/Vorn_0.3.21_amd64.deb")},
       F::BadRelease},
      {"url of another version",
       {.document = member("url", "https://releases.vorn.example/vorn-releases/desktop/0.3.2/Vorn_0.3.21_amd64.deb")},
       F::BadRelease},
      {"size 536870912", {.document = member("size", 536870912)}, std::nullopt},
      {"size 536870913", {.document = member("size", 536870913)}, F::BadRelease},
      {"size 0", {.document = member("size", 0)}, F::BadRelease},
      {"size -1", {.document = member("size", -1)}, F::BadRelease},
      {"size 1.0", {.document = member("size", 1.0)}, F::BadRelease},
      {"size as text", {.document = member("size", "1234")}, F::BadRelease},
      {"sha256 in upper case", {.document = member("sha256", std::string(64, 'D'))}, F::BadRelease},
      {"sha256 not the listed one", {.document = member("sha256", kOtherHash)}, F::BadRelease},
      {"no line for the signature file", {.sums = [](auto& s) { s.erase(s.rfind(kInstallerSignatureSha256)); }}, F::BadRelease},
      {"no integrity for this platform",
       {.document = [](auto& d) { object(d, "integrity").erase("linux-x86_64-deb"); }}, F::BadRelease},
      {"a fourth integrity member", {.document = [](auto& d) { deb_integrity(d).insert("extra", kOtherHash); }},
       F::BadRelease},
      {"integrity hash in upper case",
       {.document = [](auto& d) { deb_integrity(d).insert("bundle_sha256", std::string(64, 'F')); }},
       F::BadRelease},
      // The trusted comment, last.
      {"comment 1.2.3 for runtime 1.2.4",
       {.manifest = [](auto& m) { m.app_version = "1.2.4"; }, .comment = "vorn-desktop 1.2.3"}, F::BadSignature},
      {"runtime 1.2.4 with its comment", {.manifest = [](auto& m) { m.app_version = "1.2.4"; }}, std::nullopt},
      {"wrong comment and a bad field", {.document = member("os", "windows"), .comment = "vorn-desktop 1.2.3"},
       F::BadRelease},
      {"wrong comment and bad sums", {.sums = extra_line("nul.txt"), .comment = "vorn-desktop 1.2.3"}, F::BadSums},
  };
  for (const auto& c : cases) {
    const auto r = make(c.change);
    // Takes the manifest out of the built release, so a row that changes the version or the target
    // is checked against that same change.
    const auto result = verify_desktop_release(r.release, r.sums, r.signature, r.manifest);
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << c.what;
    } else {
      // error() may be read only when there is no value, so a release that verifies by mistake
      // ends the test here, and the rows after it do not run.
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace vorn::desktop_release
