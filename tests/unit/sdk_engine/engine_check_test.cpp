/*
 * Runs the whole installed-engine check against real folders and signatures, and pins both its
 * verdict and the order in which its rules answer. A fixture lays out a signed engine for a
 * temporary home, check() passes its inventory body to check_engine_inventory, and describe()
 * turns the result into one comparable text. The public key has to be in the environment before a
 * check runs, and the cancel flag is shared with the running check. The read hook lets a test act
 * in the middle of hashing, so it has to be cleared before the objects it refers to are gone.
 */
#include "sdk_engine/engine_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine_fixture.hpp"
#include "minisign_tool.hpp"
#include "runtime_home.hpp"
#include "scoped_env.hpp"

namespace vorn::sdk_engine {
namespace {

namespace fs = std::filesystem;
using Kind = EngineCheckFailure::Kind;
using std::chrono::steady_clock;

constexpr std::string_view kTarget = "linux-x64";

// The directory stream used for counting has a descriptor of its own, which is counted too. It
// adds the same amount each time, so comparing two counts stays exact.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string describe(const EngineResult<VerifiedEngine>& result) {
  return result ? "verified" : engine_failure_text(result.error());
}

class EngineChecks : public ::testing::Test {
 protected:
  // Hooks set by the tests capture locals by reference; one left in place would be called with
  // dangling references by a later check.
  void TearDown() override { set_read_hook({}); }

  // The check as the executor runs it, for the home of `engine`.
  EngineResult<VerifiedEngine> check(const RuntimeHome& home, const EngineFixture& engine,
                                     std::optional<std::string_view> requested = std::nullopt) {
    return check_engine_inventory(engine.body(), home.text(), kTarget, requested, limits());
  }
  // The deadline starts anew with each call. The flag is handed over for the check to read while
  // it runs, which is how setting it from the read hook can stop a check already under way.
  RequestLimits limits() { return RequestLimits{cancelled, steady_clock::now() + std::chrono::seconds(180)}; }

  MinisignKey key;
  // Declared after key because members are initialised in declaration order and this one reads the
  // public key.
  ScopedEnv trusted{"VORN_TEST_RUNTIME_RELEASE_KEY", key.public_key().c_str()};
  std::atomic<bool> cancelled{false};
};

TEST_F(EngineChecks, a_signed_engine_is_verified_and_held_until_released) {
  ASSERT_TRUE(key.ok());
  const RuntimeHome home;
  const EngineFixture engine(key, home.path());
  const std::size_t before = open_descriptors();
  // Wrapped in an optional so that the result can be destroyed in mid-test with reset() while the
  // home and engine live on. References into it, such as verified, end there.
  std::optional<EngineResult<VerifiedEngine>> result = check(home, engine, EngineFixture::kVersion);
  ASSERT_TRUE(*result) << describe(*result);
  const VerifiedEngine& verified = **result;
  EXPECT_EQ(verified.entry, engine.entry);
  EXPECT_EQ(verified.provenance.files.size(), 5u);
  EXPECT_EQ(verified.browser.files.size(), 4u);
  EXPECT_EQ(verified.browser.folders.size(), 3u);
  // The held folder is the engine's browser folder itself.
  struct stat held {};
  struct stat on_disk {};
  ASSERT_EQ(::fstat(verified.browser.levels.back().handle.fd(), &held), 0);
  ASSERT_EQ(::stat(engine.browser().c_str(), &on_disk), 0);
  EXPECT_EQ(held.st_ino, on_disk.st_ino);
  // Five proof files and four browser files make nine; strictly more than nine means that folders
  // are held open as well. From a count of 10 before, 19 would fail and 20 pass.
  EXPECT_GT(open_descriptors(), before + 9);

  const json::JsonValue serialized = serialize_engine(verified.entry);
  ASSERT_TRUE(serialized.is_object());
  std::vector<std::string> members;
  for (const auto& member : *serialized.as_object()) members.push_back(member.first);
  EXPECT_EQ(members, (std::vector<std::string>{"chromium", "default", "executable", "installed_at", "path",
                                               "size_bytes", "target", "version"}));
  EXPECT_EQ(*serialized.find("default")->as_flag(), true);
  EXPECT_EQ(*serialized.find("size_bytes")->as_unsigned(), engine.entry.size_bytes);

  result.reset();
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(check(home, engine)) << "no version requested";
}

TEST_F(EngineChecks, inventory_rules_come_before_any_file) {
  ASSERT_TRUE(key.ok());
  const RuntimeHome home;
  const EngineFixture engine(key, home.path());
  const records::BrowserWire good = engine.entry;
  auto with = [&](std::function<void(records::BrowserWire&)> change) {
    records::BrowserWire entry = good;
    change(entry);
    return entry;
  };
  auto body = [](std::vector<records::BrowserWire> items) { return records::BrowsersReply{std::move(items)}.to_json(); };
  const records::BrowserWire other = with([](auto& e) { e.is_default = false; });
  // Not a default, so that it cannot count as a further default beside two good entries. Its
  // version lacks the fourth number.
  const records::BrowserWire malformed = with([](auto& e) {
    e.is_default = false;
    e.version = "131.0.6778-vorn.2";
  });
  // Elsewhere: opening anything there would fail as an unverified proof.
  const records::BrowserWire nowhere = with([](auto& e) { e.path = "/nonexistent/browsers/131.0.6778.86-vorn.2"; });
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string_view> requested;
    std::string_view runtime_target;
    std::optional<Kind> failure;
  };
  // Entries are judged in order up to the first fault: two defaults before the malformed entry
  // give multiple_default_engines, the malformed one first gives invalid_inventory. A wrong
  // requested version answers before the target is judged and before the path is opened, so both
  // such cases give release_mismatch. Limits are probed one step past the edge: spaces, harmless
  // in JSON, pad the body to 65537 bytes; "/" plus 4096 letters is 4097; 8589934593 is 8 GiB plus
  // one.
  const Case cases[] = {
      {"empty body", "", {}, kTarget, Kind::invalid_inventory},
      {"body of 65537 bytes", body({good}) + std::string(65537 - body({good}).size(), ' '), {}, kTarget,
       Kind::invalid_inventory},
      {"byte-order mark", "\xef\xbb\xbf" + body({good}), {}, kTarget, Kind::invalid_inventory},
      {"not JSON", "items", {}, kTarget, Kind::invalid_inventory},
      {"a number", "5", {}, kTarget, Kind::invalid_inventory},
      {"an unknown member", R"({"items":[],"more":1})", {}, kTarget, Kind::invalid_inventory},
      {"no items", R"({"items":[]})", {}, kTarget, Kind::no_default_engine},
      {"no items, array form", "[[]]", {}, kTarget, Kind::no_default_engine},
      {"no default", body({other}), {}, kTarget, Kind::no_default_engine},
      {"two defaults then a malformed entry", body({good, good, malformed}), {}, kTarget,
       Kind::multiple_default_engines},
      {"a malformed entry before two defaults", body({malformed, good, good}), {}, kTarget, Kind::invalid_inventory},
      {"installed_at of 64 bytes", body({with([](auto& e) { e.installed_at = std::string(64, '2'); })}), {}, kTarget,
       std::nullopt},
      {"installed_at of 65 bytes", body({with([](auto& e) { e.installed_at = std::string(65, '2'); })}), {}, kTarget,
       Kind::invalid_inventory},
      {"installed_at with a tab", body({with([](auto& e) { e.installed_at = "2026-12-17\t05:00"; })}), {}, kTarget,
       Kind::invalid_inventory},
      {"empty installed_at", body({with([](auto& e) { e.installed_at.clear(); })}), {}, kTarget,
       Kind::invalid_inventory},
      {"bad chromium", body({with([](auto& e) { e.chromium = "131.0.6778"; })}), {}, kTarget,
       Kind::invalid_inventory},
      {"unknown target", body({with([](auto& e) { e.target = "linux-arm64"; })}), {}, kTarget,
       Kind::invalid_inventory},
      {"relative path", body({with([](auto& e) { e.path = "browsers/x"; })}), {}, kTarget, Kind::invalid_inventory},
      {"path of 4097 bytes", body({with([](auto& e) { e.path = "/" + std::string(4096, 'p'); })}), {}, kTarget,
       Kind::invalid_inventory},
      {"executable with a trailing slash", body({with([](auto& e) { e.executable += "/"; })}), {}, kTarget,
       Kind::invalid_inventory},
      {"size above 8 GiB", body({with([](auto& e) { e.size_bytes = 8589934593; })}), {}, kTarget,
       Kind::invalid_inventory},
      {"another requested version, elsewhere", body({nowhere}), "131.0.6778.86-vorn.3", kTarget,
       Kind::release_mismatch},
      {"another requested version before the target",
       body({with([](auto& e) { e.target = "windows-x64"; })}), "131.0.6778.86-vorn.3", kTarget,
       Kind::release_mismatch},
      {"a windows-x64 default", body({with([](auto& e) { e.target = "windows-x64"; })}), {}, kTarget,
       Kind::proof_unverified},
      {"a windows-x64 runtime", body({good}), {}, "windows-x64", Kind::proof_unverified},
      {"not below the home's browsers folder", body({nowhere}), {}, kTarget, Kind::proof_unverified},
      {"a path with a trailing slash", body({with([](auto& e) { e.path = e.path + "/"; })}), {}, kTarget,
       Kind::invalid_inventory},
  };
  for (const auto& c : cases) {
    const auto result = check_engine_inventory(c.body, home.text(), c.runtime_target, c.requested, limits());
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().kind), c.failure) << c.what << ": " << describe(result);
  }

  // The home is compared by its components, so the runtime's own form of it may differ.
  EXPECT_TRUE(check_engine_inventory(engine.body(), home.text() + "/", kTarget, std::nullopt, limits()));

  cancelled = true;
  EXPECT_EQ(check(home, engine).error().kind, Kind::timed_out);
  // Cleared so that the next timeout can come only from the deadline.
  cancelled = false;
  // The deadline is the present moment, so it has been reached by the time the check looks at the
  // clock.
  const auto late = check_engine_inventory(engine.body(), home.text(), kTarget, std::nullopt,
                                           RequestLimits{cancelled, steady_clock::now()});
  EXPECT_EQ(late.error().kind, Kind::timed_out);
}

TEST_F(EngineChecks, the_engine_folder_is_exactly_what_its_proof_lists) {
  ASSERT_TRUE(key.ok());
  const std::string unexpected = "The engine folder has an unexpected file (";
  const std::string suffix = "); repair or reinstall the engine.";
  const std::string unverified = "The installed engine proof could not be verified.";
  const std::string mismatch = "An installed engine file does not match its signed proof.";
  struct Case {
    const char* what;
    std::function<void(EngineFixture&)> change;
    std::string outcome;
  };
  // Faults fall into three groups: a doubtful proof, link or permission is unverified, an entry
  // that the proof does not list is named, and a listed file that is gone or differs is a
  // mismatch. size_bytes may exceed the total of the files but not fall below it. The changed
  // library keeps its 70000 bytes (69999 plus one), so its length does not give it away and its
  // digest has to.
  const Case cases[] = {
      {"an extra proof file", [](auto& e) { write_text(e.provenance() / "notes.txt", "x"); }, unverified},
      {"a missing proof file", [](auto& e) { fs::remove(e.provenance() / "installed-files.json.minisig"); },
       unverified},
      {"manifest.json changed after signing", [](auto& e) { write_text(e.provenance() / "manifest.json", "{}"); },
       unverified},
      {"installed-files signed for revision 2",
       [](auto& e) {
         // The comment ends in the revision digit. Signing again keeps the signature itself valid,
         // so what fails is the comment.
         e.installed_files_comment.back() = '2';
         e.sign();
       },
       unverified},
      {"an extra browser file", [](auto& e) { write_text(e.browser() / "extra.txt", "x"); },
       unexpected + "extra.txt" + suffix},
      {"an extra file in a listed folder", [](auto& e) { write_text(e.browser() / "resources/locales/de.pak", "x"); },
       unexpected + "de.pak" + suffix},
      {"an extra folder", [](auto& e) { fs::create_directory(e.browser() / "plugins"); },
       unexpected + "plugins" + suffix},
      {"a listed file missing", [](auto& e) { fs::remove(e.browser() / "resources/resources.pak"); }, mismatch},
      {"a listed file one byte longer", [](auto& e) { write_text(e.browser() / "resources/resources.pak", "resources!"); },
       mismatch},
      {"a listed file with one changed byte",
       [](auto& e) { write_text(e.browser() / "lib/libengine.so", std::string(69999, 'e') + "E"); }, mismatch},
      {"a listed file replaced by a link to identical content",
       [](auto& e) {
         // The copy lies beside the engine folder; inside it, it would be an unexpected file
         // itself.
         write_text(e.folder().parent_path() / "copy.pak", "resources");
         fs::remove(e.browser() / "resources/resources.pak");
         fs::create_symlink(e.folder().parent_path() / "copy.pak", e.browser() / "resources/resources.pak");
       },
       unverified},
      {"a listed file writable by others", [](auto& e) { ::chmod((e.browser() / "lib/libengine.so").c_str(), 0666); },
       unverified},
      {"the engine folder a link",
       [](auto& e) {
         // The whole tree stays reachable under its old name, so the link itself is what is
         // refused.
         fs::rename(e.folder(), e.folder().parent_path() / "real");
         fs::create_directory_symlink(e.folder().parent_path() / "real", e.folder());
       },
       unverified},
      {"size_bytes below the total", [](auto& e) { --e.entry.size_bytes; }, unverified},
      {"size_bytes above the total", [](auto& e) { ++e.entry.size_bytes; }, "verified"},
      {"a binary not among the files",
       [](auto& e) {
         // Without the digest, check_installed_inventory accepts a binary that is not among the
         // files, so the refusal has to come from elsewhere in the check. The executable below
         // follows the new name, to keep the inventory entry in step with the manifest.
         e.release.with_binary_sha256 = false;
         e.release.binary = "vorn-browser-missing";
         e.entry.executable = (e.browser() / "vorn-browser-missing").string();
         e.sign();
       },
       unverified},
      {"another executable", [](auto& e) { e.entry.executable = (e.browser() / "lib/libengine.so").string(); },
       unverified},
      {"a right-to-left mark in a name", [](auto& e) { write_text(e.browser() / "a\xe2\x80\x8f" "b.txt", "x"); },
       unexpected + "a?b.txt" + suffix},
      {"a name that is not UTF-8", [](auto& e) { write_text(e.browser() / "bad\xff.txt", "x"); },
       unexpected + "bad?.txt" + suffix},
      {"a name of 100 characters", [](auto& e) { write_text(e.browser() / std::string(100, 'n'), "x"); },
       unexpected + std::string(64, 'n') + "..." + suffix},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since a change damages the engine for good.
    const RuntimeHome home;
    EngineFixture engine(key, home.path());
    c.change(engine);
    EXPECT_EQ(describe(check(home, engine)), c.outcome) << c.what;
  }
}

TEST_F(EngineChecks, a_cancellation_while_hashing_times_out) {
  ASSERT_TRUE(key.ok());
  const RuntimeHome home;
  const EngineFixture engine(key, home.path());
  std::uint64_t reached = 0;
  set_read_hook([&](std::uint64_t offset) {
    reached = std::max(reached, offset);
    if (offset > 0) cancelled = true;  // only lib/libengine.so takes a second read
  });
  const std::size_t before = open_descriptors();
  EXPECT_EQ(describe(check(home, engine)), "Native engine verification timed out.");
  // Cancelling at the second read leaves that read's offset, one block, as the highest one seen.
  EXPECT_EQ(reached, kReadBlock);
  // A failed check gives back its descriptors just as a released result does.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(EngineChecks, proof_files_added_or_removed_during_the_check_are_named) {
  ASSERT_TRUE(key.ok());
  // An extra or missing proof file that is there from the start gives only the general unverified
  // text. These changes come while a browser file is being hashed, after the proof was read, so
  // the more exact texts show that the proof folder is compared with its list again afterwards.
  const std::pair<std::function<void(const EngineFixture&)>, std::string> cases[] = {
      {[](const EngineFixture& e) { write_text(e.provenance() / "late.txt", "x"); },
       "The engine folder has an unexpected file (late.txt); repair or reinstall the engine."},
      {[](const EngineFixture& e) { fs::remove(e.provenance() / "SHA256SUMS.txt"); },
       "An installed engine file does not match its signed proof."},
  };
  for (const auto& [change, outcome] : cases) {
    const RuntimeHome home;
    const EngineFixture engine(key, home.path());
    set_read_hook([&](std::uint64_t offset) {
      if (offset > 0) change(engine);  // while lib/libengine.so is hashed
    });
    EXPECT_EQ(describe(check(home, engine)), outcome);
    // Cleared while the engine still exists, because the hook refers to it and to change.
    set_read_hook({});
  }
}

}  // namespace
}  // namespace vorn::sdk_engine
