/*
 * Turns the daemon's autostart on and off for the current user by running the daemon test program
 * as a child process, then compares the line it printed, the systemd unit, the link to that unit
 * and the registrations in two homes. The fixture starts each test with both homes registered as
 * manual; enabling moves the registrations to persistent and disabling moves them back, so unit,
 * link and registrations are looked at together. The binding check and the rebind to a new payload
 * are called directly in the test's process, on a binding put together from the same fixture
 * state.
 */
#include "service/autostart.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "child_process.hpp"
#include "home/record_writer.hpp"
#include "home/runtime_home.hpp"
#include "home_probe_runner.hpp"
#include "install_id.hpp"
#include "payload_fixture.hpp"
#include "registration/registration_bridge.hpp"
#include "run_tool.hpp"
#include "runtime_error/diagnostics.hpp"
#include "scoped_env.hpp"
#include "units_fixture.hpp"

namespace vorn::service {
namespace {

namespace fs = std::filesystem;
using records::Lifecycle;

// Matched as the start of the printed line when a unit or link is refused. The text speaks of
// Windows although these calls use the systemd-user provider, so it is compared as it stands.
constexpr const char* kSchedulerUnavailable = "error: Windows Task Scheduler unavailable";

// One key serves the whole process: the payloads are signed with it and the environment variable
// carries its public half, so a payload signed with another key would not verify.
const MinisignKey& release_key() {
  static const MinisignKey key;
  return key;
}

std::string diagnostics(const IoError& error) { return runtime::format_diagnostics(error); }

// Homes registered by the test, the user's configuration folder and the daemon
// test program run from a signed payload, all below one test folder.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use installed
    // without checking it.
    ASSERT_TRUE(release_key().ok());
    auto verified = installed_files::verify_installed_runtime_for_setup(payload.path().string());
    ASSERT_TRUE(verified) << diagnostics(verified.error());
    installed.emplace(std::move(*verified));
    // The default home lies inside this folder, so the folder has to be there before the homes are
    // created.
    fs::create_directory(data);
    for (const fs::path& home : {home_path, default_home}) {
      auto made = home::create_runtime_home(home.string());
      ASSERT_TRUE(made) << diagnostics(made.error());
    }
    register_both(Lifecycle::manual);
  }

  [[nodiscard]] protection::HeldFolder local(const fs::path& home) const {
    auto folder = protection::open_protected(home.string(), "local", false);
    EXPECT_TRUE(folder) << diagnostics(folder.error());
    return std::move(*folder);
  }
  [[nodiscard]] std::string registration_text(Lifecycle lifecycle, const fs::path& home = {}) const {
    // An empty home stands for home_path, here and in the helpers below.
    auto d = registration::build_runtime_descriptor(*installed, (home.empty() ? home_path : home).string(), kId,
                                                    lifecycle);
    EXPECT_TRUE(d);
    return registration::serialize_runtime_descriptor(*d).value();
  }
  void register_home(const fs::path& home, Lifecycle lifecycle) const {
    // The text names home_path whichever folder it is written to, so the default home receives a
    // second copy of the same registration and not one of its own.
    ASSERT_TRUE(home::write_record_file(local(home), protection::RecordKind::Runtime, registration_text(lifecycle)));
  }
  void register_both(Lifecycle lifecycle) const {
    register_home(home_path, lifecycle);
    register_home(default_home, lifecycle);
  }
  [[nodiscard]] std::string registrations() const {
    return read_text(home_path / "local" / "runtime.json") + "|" + read_text(default_home / "local" / "runtime.json");
  }
  [[nodiscard]] std::string both(Lifecycle lifecycle) const {
    // The same text twice is right because both copies describe home_path; registrations() joins
    // the two files in the same way, so one comparison covers both.
    return registration_text(lifecycle) + "|" + registration_text(lifecycle);
  }

  // The daemon's one line for runtimeAutostartApply.
  [[nodiscard]] std::string apply(const std::string& action, const std::string& provider = "systemd-user",
                                  const fs::path& program = {}, const fs::path& home = {}) const {
    // The paths go into the JSON without escaping, so the test folder's name must hold no quote or
    // backslash.
    const std::string argument = R"({"home":")" + (home.empty() ? home_path : home).string() + R"(","provider":")" +
                                 provider + R"(","action":")" + action + R"("})";
    ChildProcess child((program.empty() ? payload.path() / "vornd" : program).string(),
                       {"runtimeAutostartApply", argument},
                       {"ASAN_OPTIONS=detect_leaks=0", "XDG_CONFIG_HOME=" + config.string(),
                        "XDG_DATA_HOME=" + data.string(), systemd.env_entry()},
                       fs::path(VORN_ARTIFACT_DIR) / "vornd-autostart.stderr.txt", "/dev/null",
                       ChildProcess::StderrMode::append);
    // A child that prints nothing gives a visible text instead of an empty optional, and the
    // comparison in the test then fails with it.
    auto line = child.wait_for("").value_or("(no output)");
    // The files are compared right after this returns, so the child has to be finished with them.
    // Its exit status is not looked at; the printed line is the result.
    child.wait_exit();
    return line;
  }

  [[nodiscard]] std::string expected_unit(const fs::path& daemon, const fs::path& home = {}) const {
    // The unit is compared byte for byte. It holds the daemon's path and the home, so another
    // payload or another home means another text, which is what the rebind test relies on.
    return std::string("[Unit]\nDescription=vorn-runtime-autostart/v1 ") + kId + "\n\n[Service]\nExecStart=" +
           daemon.string() + " --vorn-internal=persistent-start-v1 --home " + (home.empty() ? home_path : home).string() +
           "\n\n[Install]\nWantedBy=default.target\n";
  }
  [[nodiscard]] fs::path unit() const { return config / "systemd" / "user" / "vornd.service"; }
  // systemd starts a unit with WantedBy=default.target through a link in this folder, so the unit
  // file alone does not start anything at login.
  [[nodiscard]] fs::path link() const { return config / "systemd" / "user" / "default.target.wants" / "vornd.service"; }

  // The service unit that makes this home's service ready.
  void configure_service() const {
    // Tests use this unit in two opposite ways: it satisfies the binding check when the user's
    // unit does not, and it makes enabling autostart fail.
    systemd.put(std::string("VornRuntime-") + kId + ".service",
                "[Service]\nType=notify\nUser=vorn-runtime\nExecStart=" + (payload.path() / "vornd").string() +
                    " --vorn-internal=service-start-v1 --home " + home_path.string() +
                    "\n\n[Install]\nWantedBy=multi-user.target\n");
  }

  // Members are built in the order written, and the later ones use the earlier: config and data
  // need temp, and the two environment entries need those paths. Moving one up would read a path
  // that is not built yet.
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", release_key().public_key().c_str()};
  TempFolder temp;
  fs::path config = temp.path() / "config";
  fs::path data = temp.path() / "data";
  fs::path home_path = temp.path() / "home";
  // With XDG_DATA_HOME set to data, this is the folder the daemon takes as its default home, which
  // keeps the user's real one out of the tests.
  fs::path default_home = data / "Vorn";
  ScopedEnv config_env_{"XDG_CONFIG_HOME", config.c_str()};
  ScopedEnv data_env_{"XDG_DATA_HOME", data.c_str()};
  SystemdStandIn systemd;
  PayloadFixture payload{release_key(), VORN_DAEMON_TEST_PROGRAM};
  std::optional<installed_files::InstalledRuntime> installed;
};

TEST_F(Autostart, enable_writes_the_unit_and_disable_removes_it) {
  EXPECT_EQ(apply("enable"), R"({"enabled":true})");
  const std::string expected = expected_unit(payload.path() / "vornd");
  EXPECT_EQ(read_text(unit()), expected);
  struct stat st {};
  // lstat does not follow links, so a link to a regular file would fail the next check.
  ASSERT_EQ(::lstat(unit().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::read_symlink(link()), unit());
  EXPECT_EQ(registrations(), both(Lifecycle::persistent));

  fs::create_directory(temp.path() / "xdg-runtime");
  // systemd-analyze in user mode relies on a runtime directory, which a build machine may not
  // have, so the test gives it one of its own.
  const ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (temp.path() / "xdg-runtime").c_str());
  EXPECT_TRUE(run_tool({"systemd-analyze", "--user", "verify", unit().string()}));

  // Enabling again with everything in place succeeds and leaves the same unit and link.
  EXPECT_EQ(apply("enable"), R"({"enabled":true})");
  EXPECT_EQ(read_text(unit()), expected);
  EXPECT_EQ(fs::read_symlink(link()), unit());

  EXPECT_EQ(apply("disable"), R"({"enabled":false})");
  // symlink_status looks at the entry itself; a plain exists would follow a dangling link and call
  // it absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_EQ(registrations(), both(Lifecycle::manual));

  EXPECT_EQ(apply("disable"), R"({"enabled":false})");
  EXPECT_EQ(registrations(), both(Lifecycle::manual));
}

// The default home is its own registry: one lock, one registration written.
TEST_F(Autostart, the_default_home_is_enabled_through_its_one_registration) {
  // SetUp left a registration naming home_path in the default home; it is replaced by one that
  // names the default home itself.
  ASSERT_TRUE(home::write_record_file(local(default_home), protection::RecordKind::Runtime,
                                      registration_text(Lifecycle::manual, default_home)));
  EXPECT_EQ(apply("enable", "systemd-user", {}, default_home), R"({"enabled":true})");
  EXPECT_EQ(read_text(unit()), expected_unit(payload.path() / "vornd", default_home));
  EXPECT_EQ(read_text(default_home / "local" / "runtime.json"), registration_text(Lifecycle::persistent, default_home));
  // The other home's registration stays manual, since this call had no business with it.
  EXPECT_EQ(read_text(home_path / "local" / "runtime.json"), registration_text(Lifecycle::manual));
}

// What an interrupted enable or disable leaves is taken up by the next call.
TEST_F(Autostart, a_unit_without_its_link_or_a_link_without_its_unit_is_taken_up) {
  ASSERT_EQ(apply("enable"), R"({"enabled":true})");
  fs::remove(link());
  EXPECT_EQ(apply("enable"), R"({"enabled":true})");
  EXPECT_EQ(fs::read_symlink(link()), unit());
  fs::remove(unit());
  EXPECT_EQ(apply("enable"), R"({"enabled":true})");
  EXPECT_EQ(read_text(unit()), expected_unit(payload.path() / "vornd"));
  // Disabling has to cope with half a state as well: the unit goes although its link is already
  // missing.
  fs::remove(link());
  EXPECT_EQ(apply("disable"), R"({"enabled":false})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit())));

  fs::create_directories(link().parent_path());
  // A link that points to something else is not taken over. The call is refused, and no unit is
  // left behind by the attempt.
  fs::create_symlink(temp.path() / "other.service", link());
  EXPECT_TRUE(apply("enable").starts_with(kSchedulerUnavailable));
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit())));
}

TEST_F(Autostart, a_unit_changed_by_anybody_else_is_left_as_it_is) {
  const std::string exact = expected_unit(payload.path() / "vornd");
  const fs::path file = unit();
  const fs::path elsewhere = temp.path() / "elsewhere.service";
  // The three changes differ in what they leave intact. The first swaps the final newline for an
  // X, so the size stays the same; the second adds a drop-in folder, which can alter the service
  // while the unit file is unchanged; the third keeps the exact bytes but reaches them through a
  // link.
  const std::function<void()> changes[] = {
      [&] { write_text(file, exact.substr(0, exact.size() - 1) + "X"); },
      [&] { fs::create_directory(file.string() + ".d"); },
      [&] {
        fs::remove(file);
        write_text(elsewhere, exact);
        fs::create_symlink(elsewhere, file);
      },
  };
  for (const auto& change : changes) {
    ASSERT_EQ(apply("enable"), R"({"enabled":true})");
    change();
    const std::string before = read_text(unit());
    // read_text follows a link, so equal bytes would not show that the link was replaced by a
    // file; the type is compared for that.
    const auto kind = fs::symlink_status(unit()).type();
    for (const char* action : {"enable", "disable"}) {
      SCOPED_TRACE(action);
      EXPECT_TRUE(apply(action).starts_with(kSchedulerUnavailable));
      EXPECT_EQ(read_text(unit()), before);
      EXPECT_EQ(fs::symlink_status(unit()).type(), kind);
      // A refused disable must not move the registrations to manual while the unit is still there.
      EXPECT_EQ(registrations(), both(Lifecycle::persistent));
    }
    // Puts back a regular unit with the exact text, or the enable at the start of the next round
    // would be refused. Removing the unit takes away the link and not the file it points to.
    fs::remove_all(unit().string() + ".d");
    fs::remove(unit());
    write_text(unit(), exact);
  }
}

TEST_F(Autostart, check_falls_back_to_the_service) {
  const protection::HeldFolder held = local(home_path);
  // The binding carries the manual registration as a value of its own, so what the daemon later
  // writes to the home does not change it.
  const registration::RegistrationBinding binding{registration::daemon_executable_path(*installed), *installed, held,
                                                  held, registration::parse_runtime_descriptor(
                                                            registration_text(Lifecycle::manual)).value(),
                                                  false};
  const auto none = check_autostart_binding(binding);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), runtime::ErrorKind::InvalidData);
  EXPECT_EQ(*none.error().message(), "invalid runtime autostart binding");

  ASSERT_EQ(apply("enable"), R"({"enabled":true})");
  // Enabling moved the files to persistent while the binding still says manual, so both are
  // brought back in line before the check.
  register_both(Lifecycle::manual);  // the binding's registration again
  // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(check_autostart_binding(binding)) << diagnostics(check_autostart_binding(binding).error());
  // One extra newline is enough to make the unit count as changed. It stays that way below, so the
  // success after configure_service() comes from the service alone.
  write_text(unit(), read_text(unit()) + "\n");
  EXPECT_FALSE(check_autostart_binding(binding));
  configure_service();
  EXPECT_TRUE(check_autostart_binding(binding));
}

TEST_F(Autostart, refusals_change_nothing) {
  const std::string manual = both(Lifecycle::manual);
  // Each refusal is checked for the start of its line, for the absence of a unit and for
  // registrations that still equal the text taken at the start.
  const auto unchanged = [&](const std::string& line, const std::string& expected) {
    EXPECT_TRUE(line.starts_with(expected)) << line;
    EXPECT_FALSE(fs::exists(fs::symlink_status(unit())));
    EXPECT_EQ(registrations(), manual);
  };

  const std::string other = apply("enable", "windows-task");
  unchanged(other, "error: runtime autostart unavailable");
  EXPECT_NE(other.find("kind=Unsupported"), std::string::npos) << other;

  for (const fs::path& held : {home_path, default_home}) {
    SCOPED_TRACE(held.string());
    const auto holder = start_home_probe("hold-lock", held);
    // The lock has to be held before the daemon starts, or the call could get in first and
    // succeed.
    ASSERT_TRUE(holder->wait_for("locked"));
    unchanged(apply("enable"), "error: runtime registration unavailable");
    holder->signal(SIGKILL);
    // The holder must be gone before the next round, where its lock would otherwise be a second
    // cause for the refusal.
    ASSERT_TRUE(holder->wait_exit());
  }

  configure_service();
  unchanged(apply("enable"), "error: runtime registration unavailable");

  // Each refusal above came from its own cause: without them the same call works.
  fs::remove(systemd.units() / (std::string("VornRuntime-") + kId + ".service"));
  EXPECT_EQ(apply("enable"), R"({"enabled":true})");
}

TEST_F(Autostart, a_repeated_enable_completes_a_half_written_registration) {
  // The default home already says persistent while home_path still says manual, as after a write
  // that stopped between the two.
  register_home(default_home, Lifecycle::persistent);
  EXPECT_EQ(apply("enable"), R"({"enabled":true})");
  EXPECT_EQ(registrations(), both(Lifecycle::persistent));

  // Copies that differ and neither of which has the target are refused.
  register_home(home_path, Lifecycle::desktop);
  // Now the copies say desktop and manual. They differ, and neither is the persistent one that
  // enabling aims for, so there is no half-done step to complete.
  register_home(default_home, Lifecycle::manual);
  EXPECT_TRUE(apply("enable").starts_with("error: runtime registration unavailable"));
}

TEST_F(Autostart, the_daemon_must_run_as_vornd) {
  // The copy has the same bytes and lies in the same folder; its name differs from vornd in case
  // alone.
  fs::copy_file(payload.path() / "vornd", payload.path() / "VORND");
  const std::string line = apply("enable", "systemd-user", payload.path() / "VORND");
  EXPECT_NE(line.find("check=payload.root class=runtime.unknown kind=PermissionDenied"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit())));
}

TEST_F(Autostart, rebind_follows_a_new_payload_once) {
  ASSERT_EQ(apply("enable"), R"({"enabled":true})");
  const protection::HeldFolder held = local(home_path);
  // This binding says persistent, which matches what the enable above wrote to the home.
  const registration::RegistrationBinding binding{registration::daemon_executable_path(*installed), *installed, held,
                                                  held, registration::parse_runtime_descriptor(
                                                            registration_text(Lifecycle::persistent)).value(),
                                                  true};
  PayloadFixture next(release_key(), VORN_DAEMON_TEST_PROGRAM, "1.2.4");
  auto verified = installed_files::verify_installed_runtime_for_setup(next.path().string());
  ASSERT_TRUE(verified) << diagnostics(verified.error());

  ASSERT_TRUE(rebind_autostart_for_payload(binding, *verified));
  // The unit now starts the daemon of the new payload, for the same home.
  EXPECT_EQ(read_text(unit()), expected_unit(next.path() / "vornd"));
  struct stat before {};
  ASSERT_EQ(::stat(unit().c_str(), &before), 0);
  ASSERT_TRUE(rebind_autostart_for_payload(binding, *verified));
  struct stat after {};
  ASSERT_EQ(::stat(unit().c_str(), &after), 0);
  // Replacing the unit with a new file would normally give it another inode, which equal contents
  // would not reveal.
  EXPECT_EQ(after.st_ino, before.st_ino);  // nothing written
  EXPECT_EQ(fs::read_symlink(link()), unit());
}

}  // namespace
}  // namespace vorn::service
