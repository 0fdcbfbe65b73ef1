// The runtime diagnostics command over real folders: a resource folder of the
// test's own holding the signed payload of this version, and data homes in the
// shapes a user's machine shows, answered as the command answers the page.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "check_entries.hpp"
#include "json/reader.hpp"
#include "lib/commands_shell.hpp"
#include "lib/commands_table.hpp"
#include "run_tool.hpp"
#include "runtime_checks_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vorn::desktop::daemon::RuntimeCheck;

// Keeps a missing member apart from one of the wrong type: the first gives no value, the second a
// marker text that matches no expected entry, so a wrong type cannot pass as absent.
std::optional<std::string> optional_text(const vorn::json::JsonValue& entry, std::string_view name) {
  const auto* found = entry.find(name);
  if (found == nullptr) return std::nullopt;
  return found->as_text() ? *found->as_text() : std::string("<not text>");
}

// Builds the shell services around the test's own folders and calls the registered command body,
// so a test covers the checks, the command and the encoding of its answer together.
class Diagnostics : public RuntimeCheckFixture {
 protected:
  Diagnostics() {
    services_->home = std::make_shared<vorn::desktop::SupervisedHome>(
        vorn::desktop::daemon::DataHome{data_home, vorn::desktop::daemon::DataDirSource::Default});
    // The lambda reads install at each call, so a test can point the command at another path after
    // construction.
    services_->resource_folder = [this]() -> vorn::Result<fs::path, std::string> { return install; };
    services_->install_check = vorn::desktop::daemon::run_runtime_checks;
    // The checks block on the file system, so they are given a thread of their own apart from the
    // io_context that runs the coroutine.
    services_->blocking = pool_.get_executor();
    vorn::desktop::register_shell_commands(bodies_, services_);
    fs::create_directories(user_home);
  }
  // Work on the pool may still use the services, so it is waited for before any member is
  // destroyed.
  ~Diagnostics() override { pool_.join(); }

  // The command's answer: its text, its checks and its report.
  struct Reply {
    std::string text;
    std::vector<RuntimeCheck> checks;
    std::string report;
  };
  Reply run() {
    const auto* body = bodies_.task_body(*vorn::desktop::find_command("runtime_diagnostics"));
    asio::io_context io;
    // The coroutine is only queued here and runs inside io.run(), which returns once it has
    // finished. Calling get() before that would wait forever, as nothing else drives this context.
    auto future = asio::co_spawn(io, (*body)(vorn::desktop::CommandArgs{}), asio::use_future);
    io.run();
    const auto answer = vorn::desktop::encode_answer(future.get());
    EXPECT_TRUE(answer.ok) << answer.json;
    Reply reply{answer.json, {}, {}};
    // An answer that cannot be parsed, or has no list of checks, returns early with its text kept,
    // so the comparison in the test fails and can print it.
    const auto value = vorn::json::parse_json_value(answer.json);
    if (!value) return reply;
    if (const auto* report = value->find("report"); report && report->as_text()) reply.report = *report->as_text();
    const auto* checks = value->find("checks");
    if (checks == nullptr || checks->as_list() == nullptr) return reply;
    for (const auto& entry : *checks->as_list()) {
      const auto* ok = entry.find("ok");
      // Only a boolean true counts as passed. A missing or differently typed "ok" is read as a
      // failure.
      reply.checks.push_back(RuntimeCheck{optional_text(entry, "id").value_or(""), ok && ok->as_flag() && *ok->as_flag(),
                                          optional_text(entry, "code"), optional_text(entry, "detail")});
    }
    return reply;
  }

  // The entries of the first four checks with a protected install folder and the
  // payload of this version.
  static std::vector<RuntimeCheck> install_passed() {
    // The version entry is the only one of the four with a detail: on success it carries the
    // version found.
    return {{"install_root", true, {}, {}},
            {"install_ancestors", true, {}, {}},
            {"payload", true, {}, {}},
            {"version", true, {}, std::string(vorn::kVersion)}};
  }
  static std::vector<RuntimeCheck> with(std::vector<RuntimeCheck> head, const std::vector<RuntimeCheck>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  // A home the set-up protected: 0700, with its "local" folder.
  void set_up_home() {
    ASSERT_EQ(::chmod(data_home.c_str(), 0700), 0);
    fs::create_directories(data_home / "local");
    // create_directories applies the umask and not a chosen mode, so the owner-only mode is set
    // afterwards.
    ASSERT_EQ(::chmod((data_home / "local").c_str(), 0700), 0);
  }

  // Starts out as the fixture's resource folder, and one test replaces it with a path through a
  // link.
  fs::path install = resources;
  fs::path user_home = temp.path() / "user";

 private:
  asio::thread_pool pool_{1};
  std::shared_ptr<vorn::desktop::ShellServices> services_ = std::make_shared<vorn::desktop::ShellServices>();
  vorn::desktop::CommandBodies bodies_;
};

const RuntimeCheck kNotMigrated{"data_home_inheritance", false, "runtime.home_unprotected",
                                "not migrated: browser cookies may not persist"};

TEST_F(Diagnostics, a_home_not_created_yet_passes_without_an_inheritance_entry) {
  // The fixture leaves this folder at 0755, which the install check refuses, so tests about later
  // checks tighten it first.
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  fs::remove_all(data_home);
  const Reply reply = run();
  // Five entries and not six: without a home there is nothing whose inheritance could be checked.
  EXPECT_EQ(reply.checks, with(install_passed(), {{"data_home", true, {}, "not created yet"}})) << reply.text;
  // The version is written out here, while install_passed() takes it from the constant, so this
  // list must change along with the version.
  for (const std::string line : {"[ok] install_root\n", "[ok] install_ancestors\n", "[ok] payload\n",
                                 "[ok] version: 0.3.21\n", "[ok] data_home: not created yet\n"}) {
    EXPECT_NE(reply.report.find(line), std::string::npos) << line << reply.report;
  }
  EXPECT_EQ(reply.report.find("data_home_inheritance"), std::string::npos) << reply.report;
}

TEST_F(Diagnostics, a_home_made_by_mkdir_awaits_the_set_up_but_its_protection_is_not_inherited) {
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(data_home.c_str(), 0755), 0);
  // The home counts as passed because set-up is still to come, while its inheritance already
  // fails. The two entries are judged independently.
  const auto first_run = with(install_passed(), {{"data_home", true, {}, "first run: setup will protect it"}, kNotMigrated});
  EXPECT_EQ(run().checks, first_run);
  // A "local" folder without runtime.json still waits for the set-up.
  fs::create_directories(data_home / "local");
  EXPECT_EQ(run().checks, first_run);
  // A registered home in that shape is unprotected.
  write_text(data_home / "local" / "runtime.json", "{}");
  const auto checks = run().checks;
  // Four install entries and two for the home. The size is asserted first because the lines below
  // index up to 5.
  ASSERT_EQ(checks.size(), 6U);
  EXPECT_EQ(checks[4].id, "data_home");
  EXPECT_FALSE(checks[4].ok);
  EXPECT_EQ(checks[4].code, "runtime.home_unprotected");
  EXPECT_EQ(checks[5], kNotMigrated);
}

TEST_F(Diagnostics, a_set_up_home_passes_on_its_protection_unless_profiles_lets_others_in) {
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  set_up_home();
  const fs::path profiles = data_home / "profiles";
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Open to everyone, so that the link case below would fail if the mode of the link's target were
  // judged.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  const auto passes = with(install_passed(), {{"data_home", true, {}, {}}, {"data_home_inheritance", true, {}, {}}});
  const auto fails = with(install_passed(), {{"data_home", true, {}, {}}, kNotMigrated});
  EXPECT_EQ(run().checks, passes) << "no profiles folder yet";

  // Each case builds "profiles" in one shape inside a protected home. 0755 passes, so read access
  // for others is accepted, while 0777 adds write access and fails. A named user in the access
  // list or another owner fails as well, although both start from 0700.
  const struct {
    const char* shape;
    std::function<void()> make;
    bool passes;
  } cases[] = {
      {"0700", [&] { fs::create_directory(profiles); ::chmod(profiles.c_str(), 0700); }, true},
      {"0755 (mkdir)", [&] { fs::create_directory(profiles); ::chmod(profiles.c_str(), 0755); }, true},
      {"0777", [&] { fs::create_directory(profiles); ::chmod(profiles.c_str(), 0777); }, false},
      {"0700 with a named user",
       [&] {
         fs::create_directory(profiles);
         ::chmod(profiles.c_str(), 0700);
         // An ASSERT in a lambda leaves only the lambda, so the loop still runs its checks and the
         // failure is reported beside them.
         ASSERT_TRUE(run_tool({"setfacl", "-m", "u:65534:rwx", profiles.string()}));
       },
       false},
      {"owned by 65534",
       [&] {
         fs::create_directory(profiles);
         ::chmod(profiles.c_str(), 0700);
         // Giving a folder to another user needs the privilege to change owners, so this case
         // fails without it.
         ASSERT_EQ(::chown(profiles.c_str(), 65534, 65534), 0);
       },
       false},
      {"a link to an open folder", [&] { fs::create_directory_symlink(elsewhere, profiles); }, true},
  };
  for (const auto& c : cases) {
    // Clears the previous shape. For a link this removes the link alone and leaves the folder it
    // points to.
    fs::remove_all(profiles);
    c.make();
    EXPECT_EQ(run().checks, c.passes ? passes : fails) << c.shape;
  }
}

TEST_F(Diagnostics, the_install_folder_s_own_verdict_names_it_repairable_or_owned_by_another_account) {
  set_up_home();
  const std::string folder = resources.string();
  // The second raw string uses the delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string too early.
  const std::string repairable =
      R"({"id":"install_root","ok":false,"code":"runtime.install_unprotected","detail":")" + folder + R"x( (repairable)"})x";
  const Reply ours = run();
  EXPECT_NE(ours.text.find(repairable), std::string::npos) << ours.text;
  EXPECT_NE(ours.report.find("[FAIL] install_root runtime.install_unprotected: " + folder + " (repairable)\n"),
            std::string::npos)
      << ours.report;
  // The diagnosis only reports: the mode it calls repairable is still 0755 after the run.
  EXPECT_EQ(mode_of(resources), 0755U) << "nothing is repaired";

  // The mode is unchanged, so the new owner alone turns the verdict from repairable to owned by
  // another account.
  ASSERT_EQ(::chown(resources.c_str(), 65534, 65534), 0);
  const auto checks = run().checks;
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0],
            (RuntimeCheck{"install_root", false, "runtime.install_unprotected", folder + " (owned by another account)"}));
}

TEST_F(Diagnostics, a_linked_folder_above_the_install_folder_fails_the_ancestors_and_the_folder_keeps_its_verdict) {
  set_up_home();
  const fs::path link = temp.path() / "linked";
  fs::create_directory_symlink(temp.path() / "apps", link);
  // The folder reached is still the resource folder, but the path to it now passes through a link.
  install = link / "vorn";
  const auto checks = run().checks;
  ASSERT_GE(checks.size(), 2U);
  // The detail shows the path as it was handed in, with the link in it and not resolved.
  EXPECT_EQ(checks[0],
            (RuntimeCheck{"install_root", false, "runtime.install_unprotected", install.string() + " (repairable)"}));
  EXPECT_EQ(checks[1], (RuntimeCheck{"install_ancestors", false, "runtime.install_unprotected",
                                     std::string(vorn::runtime::kUnprotectedObject)}));

  // Tightening the folder repairs its own entry although the path still runs through the link, so
  // the verdict on the folder does not depend on the one on its ancestors.
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  EXPECT_EQ(run().checks.at(0), (RuntimeCheck{"install_root", true, {}, {}}));
}

TEST_F(Diagnostics, a_manifest_of_another_version_verifies_but_fails_the_version) {
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  set_up_home();
  payload.manifest().app_version = "1.2.3";
  // The manifest is signed again after the change. Without that the payload check would fail first
  // and the version would never be compared.
  payload.sign();
  const Reply reply = run();
  ASSERT_EQ(reply.checks.size(), 6U) << reply.text;
  EXPECT_EQ(reply.checks[2], (RuntimeCheck{"payload", true, {}, {}}));
  EXPECT_EQ(reply.checks[3],
            (RuntimeCheck{"version", false, "runtime.version_mismatch", "expected 0.3.21, found 1.2.3"}));
  EXPECT_NE(reply.report.find("[FAIL] version runtime.version_mismatch: expected 0.3.21, found 1.2.3\n"),
            std::string::npos)
      << reply.report;
}

TEST_F(Diagnostics, without_a_payload_folder_the_version_is_not_checked) {
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  set_up_home();
  fs::remove_all(payload.path());
  const auto checks = run().checks;
  ASSERT_EQ(checks.size(), 6U);
  EXPECT_EQ(checks[2].id, "payload");
  EXPECT_FALSE(checks[2].ok);
  EXPECT_EQ(checks[2].code, "runtime.payload_missing");
  // The entry has no code, because the version was not found wrong but could not be read. The list
  // keeps its six entries, and the home is still checked after the payload failed.
  EXPECT_EQ(checks[3], (RuntimeCheck{"version", false, {}, "not checked: the payload did not verify"}));
  EXPECT_EQ(checks[4], (RuntimeCheck{"data_home", true, {}, {}}));
}

}  // namespace
