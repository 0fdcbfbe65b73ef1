/*
 * Builds signed payload folders, damages them one way at a time, and checks which refusal the
 * installed runtime verification gives and whether a later recheck still holds. One signing key
 * serves the whole process: the test fixture publishes its public half in an environment variable
 * and each payload is signed with it. Results are compared as text, through helpers that turn an
 * error into its code and detail or its message. Some tests also start the payload's own vornd as
 * a child, so the verdict reached inside the test process can be compared with the one the daemon
 * program prints.
 */
#include "installed_files/installed_runtime.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "child_process.hpp"
#include "manifest/signed_manifest.hpp"
#include "payload_fixture.hpp"
#include "runtime_error/diagnostics.hpp"
#include "scoped_env.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using installed_files::InstalledRuntime;

namespace {

// The key is built on the first call and kept for the process, so the public half set in the
// environment and the half that signs each payload come from the same pair.
const MinisignKey& release_key() {
  static const MinisignKey key;
  return key;
}

class InstalledRuntimeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with a key that
  // could not be made.
  void SetUp() override { ASSERT_TRUE(release_key().ok()); }
  // Members are built before SetUp runs, so the variable is already set when the test body starts,
  // and it stays under this object's control until the test object is destroyed.
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", release_key().public_key().c_str()};
};

// The code and detail of a check error, or the message of a refusal.
std::string describe(const runtime::IoError& error) {
  // The order decides the text: a check error gives its code and, when present, its detail, as in
  // "PayloadTampered better_sqlite3.node" against a bare "SignatureInvalid". A plain message comes
  // next, and the diagnostics are used when there is neither.
  if (const auto* check = runtime::carried_check_error(error)) {
    return std::string(runtime::code_name(check->code)) + (check->detail ? " " + *check->detail : "");
  }
  if (const auto* message = error.message()) return *message;
  return runtime::format_diagnostics(error);
}

std::string describe(const runtime::IoResult<InstalledRuntime>& result) {
  return result ? "ok" : describe(result.error());
}

// The text with the payload folder's path written as "<payload>".
std::string relative(std::string text, const fs::path& payload) {
  const std::string path = payload.string();
  // The search restarts from the beginning after each replacement. It ends because the replacement
  // does not contain the path; an empty path would match at once every time and never end.
  for (auto at = text.find(path); at != std::string::npos; at = text.find(path)) text.replace(at, path.size(), "<payload>");
  return text;
}

// The line the daemon test program prints for `error`.
std::string error_line(const runtime::IoError& error) {
  return "error: " + runtime::display_text(error) + " [" + runtime::format_diagnostics(error) + "]";
}

// Runs the program's "load" on the payload and returns the line it printed. The path is wrapped in
// double quotes without escaping, so it must hold no quote or backslash of its own. A silent child
// gives "(no output)", which equals neither "null" nor an error line, so the comparison in the
// caller fails.
std::string run_load(const fs::path& program, const fs::path& payload) {
  ChildProcess child(program.string(), {"load", "\"" + payload.string() + "\""}, {"ASAN_OPTIONS=detect_leaks=0"},
                     fs::path(VORN_ARTIFACT_DIR) / "vornd-load.stderr.txt", "/dev/null");
  auto line = child.wait_for("").value_or("(no output)");
  child.wait_exit();
  return line;
}

// One way to alter a payload that starts out valid. `expected` is the description of the result
// after the folder's path has been shortened to "<payload>".
struct PayloadCase {
  const char* name;
  std::function<void(PayloadFixture&)> change;
  std::string expected;
};

}  // namespace

// A change that calls sign() leaves a validly signed manifest, so the refusal must come from a
// later check. A change that does not call it leaves the files at odds with the manifest signed
// earlier.
TEST_F(InstalledRuntimeTest, PayloadTable) {
  const PayloadCase cases[] = {
      {"good", [](PayloadFixture&) {}, "ok"},
      {"extra file", [](PayloadFixture& f) { f.put("extra.txt", ""); }, "PayloadTampered <payload>/extra.txt"},
      {"extra file in a sub-folder",
       [](PayloadFixture& f) {
         // The listed file makes lib a folder the payload may have. The stray file is put in after
         // signing and must be found inside that folder, not just at the top.
         f.put("lib/a.node", "a");
         f.manifest().resources.push_back(f.entry("lib/a.node", 0644));
         f.sign();
         f.put("lib/extra", "");
       },
       "PayloadTampered <payload>/lib/extra"},
      {"resource removed", [](PayloadFixture& f) { fs::remove(f.path() / "better_sqlite3.node"); },
       "PayloadMissing <payload>/better_sqlite3.node"},
      {"resource one byte longer", [](PayloadFixture& f) { f.put("better_sqlite3.node", "sqlite module!"); },
       "PayloadTampered better_sqlite3.node"},
      {"resource byte changed", [](PayloadFixture& f) { f.put("better_sqlite3.node", "sqlite modulE"); },
       "PayloadTampered better_sqlite3.node"},
      {"folder in two letter cases",
       [](PayloadFixture& f) {
         // Both files are listed and the manifest is signed again, so nothing here is missing or
         // unlisted. The two folder names differ only in letter case, and that alone brings the
         // general refusal, which has no code or file name.
         f.put("lib/a.node", "a");
         f.put("Lib/b.node", "b");
         f.manifest().resources.push_back(f.entry("lib/a.node", 0644));
         f.manifest().resources.push_back(f.entry("Lib/b.node", 0644));
         f.sign();
       },
       "installed runtime payload unavailable"},
      {"mode not the listed one",
       [](PayloadFixture& f) { ::chmod((f.path() / "vorn_runtime_bridge.node").c_str(), 0640); },
       "PayloadTampered vorn_runtime_bridge.node"},
      {"manifest of 16385 bytes",
       [](PayloadFixture& f) { write_text(f.path() / "runtime-manifest.json", std::string(16385, ' ')); },
       "PayloadTampered runtime-manifest.json"},
      {"empty signature", [](PayloadFixture& f) { write_text(f.path() / "runtime-manifest.json.minisig", ""); },
       "SignatureInvalid"},
      {"windows-x64 manifest",
       [](PayloadFixture& f) {
         // The .exe endings and the cleared modes go with the changed target, and the new
         // signature is valid, so the refusal reached is the one about the target.
         f.manifest().target = records::RuntimeTarget::windows_x64;
         for (auto* ref : {&f.manifest().cli, &f.manifest().daemon}) ref->path += ".exe";
         f.manifest().cli.mode.reset();
         f.manifest().daemon.mode.reset();
         for (auto& r : f.manifest().resources) r.mode.reset();
         f.sign();
       },
       "VersionMismatch target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh payload for each row keeps one row's damage out of the next.
    PayloadFixture fixture(release_key(), VORN_DAEMON_TEST_PROGRAM);
    c.change(fixture);
    const auto setup = installed_files::verify_installed_runtime_for_setup(fixture.path().string());
    EXPECT_EQ(relative(describe(setup), fixture.path()), c.expected);
    // The daemon program must agree with the check made in this process: "null" for success,
    // otherwise the same error in full. Both sides hold the same real path here, so it is not
    // shortened.
    EXPECT_EQ(run_load(fixture.path() / "vornd", fixture.path()), setup ? "null" : error_line(setup.error()));
  }
}

// The payload is reached through a symbolic link two levels above its files. The real folder
// behind the link is left as the fixture made it, so the refusal is about the path and not the
// contents.
TEST_F(InstalledRuntimeTest, SymlinkedLevelIsRedirected) {
  TempFolder top;
  PayloadFixture fixture(release_key(), VORN_DAEMON_TEST_PROGRAM, "1.2.3", top.path() / "real");
  fs::create_directory_symlink(top.path() / "real" / "runtime", top.path() / "runtime");
  const auto result = installed_files::verify_installed_runtime_for_setup((top.path() / "runtime" / "1.2.3").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(runtime::class_of(result.error()), runtime::RuntimeCheckCode::PathRedirected);
}

// The strict inspection starts at the trust root: a level above it writable by a
// foreign group is let through, the root itself refused.
TEST_F(InstalledRuntimeTest, TrustRootFollowsTheParentName) {
  // "RUNTIME" still counts as the runtime folder despite its capitals, which makes app the trust
  // root, so a group-writable app is refused. "runtimes" is another name, which leaves app above
  // the root, where the same mode is let through.
  struct Case {
    const char* parent;
    bool group_writable_grandparent_passes;
  };
  for (const Case c : {Case{"RUNTIME", false}, Case{"runtimes", true}}) {
    SCOPED_TRACE(c.parent);
    TempFolder top;
    const fs::path grand = top.path() / "app";
    const fs::path payload = grand / c.parent / "1.2.3";
    PayloadFixture fixture(release_key(), VORN_DAEMON_TEST_PROGRAM);
    fs::create_directories(payload.parent_path());
    fs::copy(fixture.path(), payload, fs::copy_options::recursive);
    ::chmod((payload / "vornd").c_str(), 0755);
    ::chmod((payload / "vorn").c_str(), 0755);
    // The owner id of -1 leaves the owner alone and changes the group only. Giving a folder to a
    // group the process is not in needs privilege, so an ordinary user stops at this assertion.
    ASSERT_EQ(::chown(grand.c_str(), static_cast<uid_t>(-1), 12345), 0);
    ::chmod(grand.c_str(), 0775);
    EXPECT_EQ(static_cast<bool>(installed_files::verify_installed_runtime_for_setup(payload.string())),
              c.group_writable_grandparent_passes);
    ::chmod(grand.c_str(), 0755);
    // With the group's write bit gone both layouts pass, though the foreign group still owns the
    // folder. The bit was therefore the cause of the refusal above.
    EXPECT_TRUE(installed_files::verify_installed_runtime_for_setup(payload.string()));
  }
}

TEST_F(InstalledRuntimeTest, CopyOutsideThePayloadDoesNotBind) {
  PayloadFixture fixture(release_key(), VORN_DAEMON_TEST_PROGRAM);
  TempFolder other;
  fs::copy_file(fixture.path() / "vornd", other.path() / "vornd");
  ::chmod((other.path() / "vornd").c_str(), 0755);
  // The payload itself is untouched and the program is a byte copy of its vornd. Only the place it
  // runs from is wrong, and the answer is the generic refusal without a detail.
  EXPECT_EQ(run_load(other.path() / "vornd", fixture.path()), error_line(runtime::generic_refusal()));
}

TEST_F(InstalledRuntimeTest, RecheckSeesAnotherValidSignature) {
  PayloadFixture fixture(release_key(), VORN_DAEMON_TEST_PROGRAM);
  const auto verified = installed_files::verify_installed_runtime_for_setup(fixture.path().string());
  ASSERT_TRUE(verified) << describe(verified.error());
  // A recheck of the unchanged folder must pass first, or the failure below would prove nothing.
  EXPECT_TRUE(installed_files::recheck_installed_runtime(*verified));
  // Another valid signature of the same size: the untrusted comment is signed by
  // nobody. Written in place with the old modification time, so only the bytes differ.
  const auto sig = fixture.path() / "runtime-manifest.json.minisig";
  std::string other = read_text(sig);
  // Flips the lowest bit of the last character on the first line, the untrusted comment, so a 'y'
  // would become an 'x'. The length stays the same.
  other[other.find('\n') - 1] ^= 1;
  struct stat before {};
  ASSERT_EQ(::stat(sig.c_str(), &before), 0);
  write_text(sig, other);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, sig.c_str(), times, 0), 0);
  // Proves that the altered signature still verifies, so the recheck below cannot be failing
  // because of a bad signature.
  ASSERT_TRUE(manifest::verify_manifest_signature(read_text(fixture.path() / "runtime-manifest.json"), other));
  const auto recheck = installed_files::recheck_installed_runtime(*verified);
  ASSERT_FALSE(recheck);
  // The changed file is the signature, yet the detail names the manifest it belongs to.
  EXPECT_EQ(describe(recheck.error()), "PayloadTampered runtime-manifest.json");
}

TEST_F(InstalledRuntimeTest, PeerBindingEndsWithThePeer) {
  PayloadFixture fixture(release_key(), VORN_DAEMON_TEST_PROGRAM);
  // "wait" keeps the daemon test program running until it is killed.
  auto child = std::make_unique<ChildProcess>((fixture.path() / "vornd").string(),
                                              std::vector<std::string>{"wait", "null"},
                                              std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"},
                                              fs::path(VORN_ARTIFACT_DIR) / "vornd-wait.stderr.txt", "/dev/null");
  // The line shows that the program itself is already running under this process id before the
  // peer is opened by that id.
  ASSERT_EQ(child->wait_for("").value_or(""), "waiting");
  auto peer = peer::PeerProcess::open_by_id(child->pid());
  ASSERT_TRUE(peer);
  const auto verified = installed_files::verify_installed_runtime_of_peer(fixture.path().string(), *peer);
  ASSERT_TRUE(verified) << describe(verified.error());
  EXPECT_TRUE(installed_files::recheck_installed_runtime(*verified));
  // Ends the peer while the payload files stay as they were, so the refusals below come from the
  // peer's end alone.
  child.reset();
  // Asking twice shows that the refusal lasts and is not used up by the first recheck.
  for (int i = 0; i < 2; ++i) {
    const auto recheck = installed_files::recheck_installed_runtime(*verified);
    ASSERT_FALSE(recheck);
    EXPECT_TRUE(installed_files::is_payload_refusal(recheck.error()));
  }
}
