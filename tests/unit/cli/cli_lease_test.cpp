// CLI leases of a host run as the "vorn" of a signed payload (a copy of the daemon
// test program), one process per session, its operations named on standard input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "daemon_homes.hpp"
#include "json/reader.hpp"

namespace {

namespace fs = std::filesystem;

// A refused prepare or assert, as the session prints it.
::testing::Matcher<const std::string&> refused() { return ::testing::StartsWith("error: runtime unavailable"); }

class CliLease : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_release_key().ok()); }

  // A payload whose cli is the daemon test program as `name`, listing `module` with
  // `content` as a resource.
  PayloadFixture& payload(const std::string& version, const std::string& name = "vorn",
                          const std::string& module = "vorn_cli_bridge.node", const std::string& content = "cli") {
    PayloadFixture& made = homes.payload(version);
    // The copy, its mode and the module come before the entry() calls and the signature comes
    // last, so the manifest describes finished files and the signature covers the finished
    // manifest.
    fs::copy_file(VORN_DAEMON_TEST_PROGRAM, made.path() / name, fs::copy_options::overwrite_existing);
    fs::permissions(made.path() / name, fs::perms(0755));
    made.put(module, content);
    made.manifest().cli = made.entry(name, 0755);
    made.manifest().resources.push_back(made.entry(module, 0644));
    made.sign();
    return made;
  }

  // A CLI session of `program`; its operations are asked one by one.
  [[nodiscard]] std::unique_ptr<ChildProcess> session(const fs::path& program) const {
    return homes.start_program(program, {"cli"});
  }
  // A missing answer turns into "(no output)", which equals none of the expected answers, so a
  // silent session fails the comparison instead of an empty optional being dereferenced.
  static std::string ask(ChildProcess& child, const std::string& line) {
    EXPECT_TRUE(child.send(line));
    return child.wait_for("").value_or("(no output)");
  }
  // Gives an empty string when the answer is not JSON, has no handle or has one that is not text,
  // so a refused prepare yields "" and the caller has to check for it.
  static std::string handle_of(const std::string& answer) {
    const auto value = vorn::json::parse_json_value(answer);
    const auto* handle = value ? value->find("handle") : nullptr;
    return handle && handle->as_text() ? *handle->as_text() : std::string();
  }

  // Belongs to the fixture, while the sessions are locals of the tests, so the child processes are
  // let go before the homes are.
  DaemonHomes homes{"vorn-cli"};
};

TEST_F(CliLease, the_payloads_vorn_gets_leases_up_to_sixteen_each_asserted_until_released) {
  PayloadFixture& made = payload("1.2.3");
  auto cli = session(made.path() / "vorn");
  const std::string first = ask(*cli, "runtimeCliPrepare");
  const std::string handle = handle_of(first);
  // The form of a version 4 UUID in lower case: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(handle, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(first, R"({"daemon":")" + (made.path() / "vornd").string() + R"(","handle":")" + handle + R"("})");

  std::vector<std::string> handles{handle};
  // Starts at 1 because the first handle is already held; fifteen more make sixteen, and the
  // seventeenth prepare below must be refused.
  for (int i = 1; i < 16; ++i) handles.push_back(handle_of(ask(*cli, "runtimeCliPrepare")));
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_EQ(std::set<std::string>(handles.begin(), handles.end()).size(), 16u);
  EXPECT_EQ(ask(*cli, "runtimeCliAssert " + handles[0]), "null");
  EXPECT_EQ(ask(*cli, "runtimeCliAssert " + handles[1]), "null");
  EXPECT_THAT(ask(*cli, "runtimeCliPrepare"), refused());

  // Release answers null for a live handle, for one already released and for one never given out,
  // while assert refuses the last two. The freed place then lets the final prepare succeed, its
  // handle being 32 hex digits and 4 hyphens.
  EXPECT_EQ(ask(*cli, "runtimeCliRelease " + handles[0]), "null");
  EXPECT_THAT(ask(*cli, "runtimeCliAssert " + handles[0]), refused());
  EXPECT_EQ(ask(*cli, "runtimeCliRelease " + handles[0]), "null");
  EXPECT_EQ(ask(*cli, "runtimeCliRelease 0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f"), "null");
  EXPECT_THAT(ask(*cli, "runtimeCliAssert 0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f"), refused());
  EXPECT_EQ(handle_of(ask(*cli, "runtimeCliPrepare")).size(), 36u);
}

TEST_F(CliLease, a_payload_file_changed_after_prepare_fails_every_assert_until_released) {
  PayloadFixture& made = payload("1.2.3");
  auto cli = session(made.path() / "vorn");
  const std::string handle = handle_of(ask(*cli, "runtimeCliPrepare"));
  ASSERT_FALSE(handle.empty());
  // The file changes while the lease is held, and asserting twice shows that the failure is not
  // reported just once. Release still answers null, and afterwards the handle is refused as an
  // unknown one is.
  write_text(made.path() / "better_sqlite3.node", "sqlite modulE");
  for (int i = 0; i < 2; ++i) EXPECT_THAT(ask(*cli, "runtimeCliAssert " + handle), ::testing::StartsWith("error: ")) << i;
  EXPECT_EQ(ask(*cli, "runtimeCliRelease " + handle), "null");
  EXPECT_THAT(ask(*cli, "runtimeCliAssert " + handle), refused());
}

TEST_F(CliLease, another_host_name_or_a_missing_or_empty_module_gets_no_lease) {
  PayloadFixture& made = payload("1.2.3");
  // The copy has the bytes of the accepted program and lies in the same signed folder, so the
  // letter case of its name is what gets it refused.
  fs::copy_file(made.path() / "vorn", made.path() / "Vorn");
  // Each module row builds a payload version of its own, whose signed manifest lists the empty or
  // renamed module as it is on disk. The refusal therefore concerns the module itself and not a
  // file that disagrees with its manifest.
  const struct {
    std::string label;
    fs::path program;
  } cases[] = {
      {"the daemon test program itself", VORN_DAEMON_TEST_PROGRAM},
      {"a copy named Vorn", made.path() / "Vorn"},
      {"a module of size 0", payload("1.3.0", "vorn", "vorn_cli_bridge.node", "").path() / "vorn"},
      {"the module in another letter case", payload("1.4.0", "vorn", "Vorn_cli_bridge.node").path() / "vorn"},
  };
  for (const auto& c : cases) {
    auto cli = session(c.program);
    EXPECT_THAT(ask(*cli, "runtimeCliPrepare"), refused()) << c.label;
  }
}

}  // namespace
