/*
 * Checks the runtime manifest on three levels: the rules a manifest in memory must keep, the
 * reading of its JSON text, and the canonical text a stored file must match byte for byte. The
 * levels are separate, so a text can read without error and still break a rule, or keep every rule
 * and still not be canonical. The rule table edits a fresh valid struct per row, while the reading
 * tests edit a stored text that describes the same manifest.
 */
#include "records/manifest.hpp"

#include "json/writer.hpp"
#include "read_helpers.hpp"
#include "runtime_manifests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace vorn::records {
namespace {

FileRef file(std::string path) { return payload_file(std::move(path)); }

// Sorts again after the insertion because the rules demand ascending paths. Without this a row
// could be refused for its order and would say nothing about the path it adds. The comparison is
// on bytes, so "LIB" comes before "lib".
void add_resource(RuntimeManifest& m, FileRef ref) {
  m.resources.push_back(std::move(ref));
  std::sort(m.resources.begin(), m.resources.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

TEST(ManifestRules, validity_table) {
  // Each row names one change to a valid manifest and tells whether the result must still pass.
  // Apart from the rows for windows, a change touches one aspect, so that a refusal points at one
  // rule.
  struct Case {
    const char* what;
    std::function<void(RuntimeManifest&)> change;
    bool ok;
  };
  // Limits are tested on both sides. The valid manifest already has two resources, so 14 more give
  // the allowed 16 and 15 more give 17; mode 511 is octal 777, the highest accepted. Paths must be
  // strictly ascending, so a repeated path fails too. Collisions are judged in full upper case:
  // "LIB" clashes with "lib", and "STRASSE" with its spelling with a sharp s. A file may not be a
  // folder of another file, also across case, but "Lib/x.node" beside "lib/y.node" passes because
  // the whole paths differ.
  const Case cases[] = {
      {"valid linux", [](auto&) {}, true},
      {"valid windows", [](auto& m) { to_windows(m); }, true},
      {"schema", [](auto& m) { m.schema = "vorn-runtime/v1"; }, false},
      {"protocol", [](auto& m) { m.protocol = "vorn-runtime/v2"; }, false},
      {"auth protocol", [](auto& m) { m.auth_protocol = "vorn-native-auth/v2"; }, false},
      {"engine ticket", [](auto& m) { m.engine_ticket = "vorn-launch/v2"; }, false},
      {"app version 1.2.3", [](auto& m) { m.app_version = "1.2.3"; }, true},
      {"app version space", [](auto& m) { m.app_version = "1.2 3"; }, false},
      {"app version above 0x7e", [](auto& m) { m.app_version = "1.2\xc3\xa9"; }, false},
      {"app version 64 bytes", [](auto& m) { m.app_version = std::string(64, '1'); }, true},
      {"app version 65 bytes", [](auto& m) { m.app_version = std::string(65, '1'); }, false},
      {"app version trailing dot", [](auto& m) { m.app_version = "1.2."; }, false},
      {"app version device name", [](auto& m) { m.app_version = "con.1"; }, false},
      {"commit upper", [](auto& m) { m.source.git_commit = std::string(40, 'A'); }, false},
      {"commit 39", [](auto& m) { m.source.sdk_commit = std::string(39, 'a'); }, false},
      {"commit 41", [](auto& m) { m.source.sdk_commit = std::string(41, 'a'); }, false},
      {"linux mode 511", [](auto& m) { m.cli.mode = 511; }, true},
      {"linux mode 512", [](auto& m) { m.cli.mode = 512; }, false},
      {"linux mode absent", [](auto& m) { m.daemon.mode.reset(); }, false},
      {"windows mode present", [](auto& m) { to_windows(m); m.resources[0].mode = 0; }, false},
      {"size 4 GiB", [](auto& m) { m.daemon.size = 4294967296; }, true},
      {"size above 4 GiB", [](auto& m) { m.daemon.size = 4294967297; }, false},
      {"digest upper", [](auto& m) { m.cli.sha256 = std::string(64, 'C'); }, false},
      {"cli name for other target", [](auto& m) { m.cli.path = "vorn.exe"; }, false},
      {"daemon name", [](auto& m) { m.daemon.path = "vornd2"; }, false},
      {"windows names on linux", [](auto& m) { to_windows(m); m.target = RuntimeTarget::linux_x64; }, false},
      {"16 resources", [](auto& m) { for (int i = 0; i < 14; ++i) add_resource(m, file("r" + std::to_string(10 + i))); }, true},
      {"17 resources", [](auto& m) { for (int i = 0; i < 15; ++i) add_resource(m, file("r" + std::to_string(10 + i))); }, false},
      {"descending", [](auto& m) { std::swap(m.resources[0], m.resources[1]); }, false},
      {"same path twice", [](auto& m) { m.resources.push_back(m.resources.back()); }, false},
      {"required missing", [](auto& m) { m.resources.erase(m.resources.begin()); }, false},
      {"required of size 0", [](auto& m) { m.resources[1].size = 0; }, false},
      {"empty resources", [](auto& m) { m.resources.clear(); }, false},
      {"folder of another", [](auto& m) { add_resource(m, file("lib")); add_resource(m, file("lib/x.node")); }, false},
      {"deep folder of another", [](auto& m) { add_resource(m, file("a/b")); add_resource(m, file("a/b/c")); }, false},
      {"case-distinct folders", [](auto& m) { add_resource(m, file("Lib/x.node")); add_resource(m, file("lib/y.node")); }, true},
      {"equal in upper case", [](auto& m) { add_resource(m, file("LIB")); add_resource(m, file("lib")); }, false},
      {"folder in upper case", [](auto& m) { add_resource(m, file("LIB")); add_resource(m, file("lib/x")); }, false},
      {"full upper case equal", [](auto& m) { add_resource(m, file("STRASSE")); add_resource(m, file("stra\xc3\x9f" "e")); }, false},
      {"is the manifest", [](auto& m) { add_resource(m, file("runtime-manifest.json")); }, false},
      {"is the signature", [](auto& m) { add_resource(m, file("Runtime-Manifest.JSON.minisig")); }, false},
      {"below the manifest", [](auto& m) { add_resource(m, file("runtime-manifest.json/x")); }, false},
      {"manifest-like name", [](auto& m) { add_resource(m, file("runtime-manifest.jsonx")); }, true},
      {"device component", [](auto& m) { add_resource(m, file("lib/com1.dll")); }, false},
      {"com10 component", [](auto& m) { add_resource(m, file("lib/com10.dll")); }, true},
      {"colon", [](auto& m) { add_resource(m, file("a:b")); }, false},
      {"trailing slash", [](auto& m) { add_resource(m, file("lib/")); }, false},
      {"empty component", [](auto& m) { add_resource(m, file("lib//x")); }, false},
      {"dot component", [](auto& m) { add_resource(m, file("lib/./x")); }, false},
      {"leading backslash", [](auto& m) { add_resource(m, file("\\x")); }, false},
  };
  for (const auto& c : cases) {
    // A new manifest for each row keeps one change from leaking into the next.
    auto m = valid_manifest();
    c.change(m);
    EXPECT_EQ(check_runtime_manifest(m), c.ok) << c.what;
  }
}

// These are the names the rule table relies on: a linux manifest whose cli path is "vorn.exe" is
// refused because the expected name follows from the target.
TEST(ManifestRules, executable_names_per_target) {
  EXPECT_EQ(runtime_host_executable_for(RuntimeTarget::windows_x64), "vorn.exe");
  EXPECT_EQ(daemon_executable_for(RuntimeTarget::windows_x64), "vornd.exe");
  EXPECT_EQ(runtime_host_executable_for(RuntimeTarget::linux_x64), "vorn");
  EXPECT_EQ(daemon_executable_for(RuntimeTarget::linux_x64), "vornd");
}

}  // namespace
}  // namespace vorn::records

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

// These fillers have to agree with the digests and commits in valid_manifest(), because the
// canonical test compares the manifest read from the stored text with that struct.
const std::string kSha(64, 'c');
const std::string kGit(40, 'a');

// A valid linux-x64 manifest in its stored form.
std::string stored_linux() {
  // Emits the members in alphabetical order, as the stored form has them. Mode and size are passed
  // as text and inserted without quotes, so they become JSON numbers.
  auto fref = [](std::string_view mode, std::string_view path, std::string_view size) {
    return R"({"mode":)" + std::string(mode) + R"(,"path":")" + std::string(path) + R"(","sha256":")" + kSha +
           R"(","size":)" + std::string(size) + "}";
  };
  // Members stand in alphabetical order on both levels and the text ends in one line feed. The
  // struct's own order is different: it starts with schema, app_version and target. Modes 493 and
  // 420 are octal 755 and 644.
  return R"({"app_version":"0.3.21","auth_protocol":"vorn-native-auth/v1","cli":)" + fref("493", "vorn", "10") +
         R"(,"daemon":)" + fref("493", "vornd", "10") + R"(,"engine_ticket":"vorn-launch/v1",)" +
         R"("protocol":"vorn-runtime/v1","resources":[)" + fref("420", "better_sqlite3.node", "1") + "," +
         fref("420", "vorn_runtime_bridge.node", "2") + R"(],"schema":"vorn-runtime-manifest/v1",)" +
         R"("source":{"git_commit":")" + kGit + R"(","sdk_commit":")" + std::string(40, 'b') +
         R"("},"target":"linux-x64"})" + "\n";
}

// Changes the first match only. That is why the rows for "size" and "mode" hit the cli entry,
// which comes before the daemon, and why "protocol" is searched with its opening quote, which
// keeps it from matching inside "auth_protocol". A missing match records a failure and then makes
// replace throw.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(ManifestReading, reads_by_the_record_rules) {
  const auto text = stored_linux();
  // Must equal what stored_linux() writes for the cli entry, since rows search for it to exchange
  // the entire file reference.
  const std::string cli = R"({"mode":493,"path":"vorn","sha256":")" + kSha + R"(","size":10})";
  // Covers reading alone, not the manifest rules: an empty resource list reads here although the
  // rule table refuses it. In an object, mode may be missing or null, but the array form needs all
  // four elements, so a file without a mode has to write null there. The target may be given as
  // text or as an object with the variant as its key and null as its value. The last row cuts from
  // "[{" to the end of the first "}]", which is the whole resource list.
  const FailureCase cases[] = {
      {"stored form", text, ""},
      {"no engine ticket", replaced(text, R"("engine_ticket":"vorn-launch/v1",)", ""), "missing field `engine_ticket`"},
      {"extra member", replaced(text, R"("protocol")", R"("signed":true,"protocol")"),
       "unknown field `signed`, expected one of `schema`, `app_version`, `target`, `source`, `protocol`, "
       "`auth_protocol`, `cli`, `daemon`, `resources`, `engine_ticket`"},
      {"file ref without mode", replaced(text, cli, R"({"path":"vorn","sha256":")" + kSha + R"(","size":10})"), ""},
      {"file ref mode null", replaced(text, cli, R"({"mode":null,"path":"vorn","sha256":")" + kSha + R"(","size":10})"),
       ""},
      {"file ref array of three", replaced(text, cli, R"(["vorn",10,")" + kSha + R"("])"),
       "invalid length 3, expected struct FileRef with 4 elements"},
      {"file ref array with null", replaced(text, cli, R"(["vorn",10,")" + kSha + R"(",null])"), ""},
      {"negative size", replaced(text, R"("size":10})", R"("size":-10})"),
       "invalid value: integer `-10`, expected u64"},
      {"mode 65536", replaced(text, R"("mode":493)", R"("mode":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {"target object form", replaced(text, R"("target":"linux-x64")", R"("target":{"linux-x64":null})"), ""},
      {"target object with a value", replaced(text, R"("target":"linux-x64")", R"("target":{"linux-x64":1})"),
       "invalid type: integer `1`, expected unit"},
      {"target other text", replaced(text, R"("target":"linux-x64")", R"("target":"linux-arm64")"),
       "unknown variant `linux-arm64`, expected `windows-x64` or `linux-x64`"},
      {"resources empty reads", replaced(text, text.substr(text.find("[{"), text.find("}]") + 2 - text.find("[{")), "[]"),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_failure<RuntimeManifest>(c.text), c.message) << c.what;
}

TEST(ManifestReading, only_the_canonical_text_is_a_valid_file) {
  const auto stored = stored_linux();
  const auto m = RuntimeManifest::from_json(stored);
  // Fatal because the result is dereferenced from here on.
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, valid_manifest());
  EXPECT_TRUE(check_runtime_manifest(*m));
  // This comparison is what makes a file canonical: reading the text and writing it again must
  // give back the same bytes.
  EXPECT_EQ(canonical_manifest_text(*m), stored);

  struct Case {
    const char* what;
    std::string text;
  };
  // Four texts that carry the same content in another form. The reader accepts them, so the
  // difference shows up only when the canonical text is compared with the input. In the array form
  // a file reference is ordered path, size, digest, mode, unlike the alphabetical order of the
  // stored objects.
  const Case differing[] = {
      {"no final line feed", stored.substr(0, stored.size() - 1)},
      {"white space between members", replaced(stored, R"(,"auth_protocol")", R"(, "auth_protocol")")},
      {"declared order", valid_manifest().to_json() + "\n"},
      {"array form", R"(["vorn-runtime-manifest/v1","0.3.21","linux-x64",[")" + kGit + R"(",")" + std::string(40, 'b') +
                         R"("],"vorn-runtime/v1","vorn-native-auth/v1",["vorn",10,")" + kSha + R"(",493],["vornd",10,")" +
                         kSha + R"(",493],[["better_sqlite3.node",1,")" + kSha + R"(",420],["vorn_runtime_bridge.node",2,")" +
                         kSha + R"(",420]],"vorn-launch/v1"])" + "\n"},
  };
  for (const auto& c : differing) {
    const auto read = RuntimeManifest::from_json(c.text);
    ASSERT_TRUE(read) << c.what;
    // Establishes that the content is equal, so the mismatch checked next can come from nothing
    // but the form of the text.
    EXPECT_EQ(*read, *m) << c.what;
    EXPECT_NE(canonical_manifest_text(*read), c.text) << c.what;
  }

  // A windows manifest that leaves mode out reads and keeps every rule, but its
  // canonical text carries mode as null, so the file is not canonical.
  auto w = valid_manifest();
  // Turns the sample into a manifest that must have no modes, since the rule table refuses a
  // windows file reference that carries one.
  to_windows(w);
  auto without_mode = json::to_compact_text(w.to_json_value());
  // Searches again from the start after each removal until no match is left, so the cli, the
  // daemon and the resources all lose the member. The pattern ends in a comma because mode comes
  // first in its object, and taking the comma along keeps the JSON valid.
  for (auto at = without_mode.find(R"("mode":null,)"); at != std::string::npos;
       at = without_mode.find(R"("mode":null,)")) {
    // 12 is the length of the searched pattern: 6 characters for the quoted name, 1 for the colon,
    // 4 for null and 1 for the comma. Keep it in step with the pattern.
    without_mode.erase(at, 12);
  }
  // The canonical form ends in a line feed. Without adding it, the mismatch below would be
  // explained by the missing line feed and not by the missing mode.
  without_mode += "\n";
  const auto read = RuntimeManifest::from_json(without_mode);
  ASSERT_TRUE(read);
  EXPECT_TRUE(check_runtime_manifest(*read));
  EXPECT_NE(canonical_manifest_text(*read), without_mode);
  EXPECT_NE(canonical_manifest_text(*read).find(R"({"mode":null,"path":"vorn.exe")"), std::string::npos);
}

}  // namespace
}  // namespace vorn::records
