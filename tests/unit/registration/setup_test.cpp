/*
 * Checks set-up from the outside and then the two functions that decide what it records. The Setup
 * cases run it for a payload and a home, read its one-line answer and compare the runtime.json
 * files it leaves in that home and in the default home, which holds the registry copy. Steps
 * within a case build on each other, because every later set-up meets the records the earlier one
 * left. The last cases call next_registration and effective_lifecycle directly with descriptors
 * made in memory.
 */
#include "runtime/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "daemon_homes.hpp"
#include "home_probe_runner.hpp"
#include "json/reader.hpp"
#include "registration_fixture.hpp"

namespace vorn::registration {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kGeneric = "error: runtime registration unavailable";

// The installId of a set-up's answer, empty when it failed.
std::string install_id_of(const std::string& line) { return text_member(line, "installId"); }

class Setup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_release_key().ok()); }

  // runtime.json as set-up must write it for `home` bound to `payload`.
  static std::string expected_registration(PayloadFixture& payload, const std::string& id, const fs::path& home,
                                           const std::string& lifecycle = "desktop") {
    // The digest is taken from the manifest on disk, so the expectation follows whichever payload
    // is passed. The result is compared as whole text, which makes member order and the absence of
    // whitespace part of the check. The default lifecycle is the one recorded when a set-up names
    // none.
    const fs::path manifest = payload.path() / "runtime-manifest.json";
    return R"({"schema":"vorn-runtime/v1","install_id":")" + id + R"(","app_version":")" +
           payload.manifest().app_version + R"(","target":"linux-x64","manifest_path":")" + manifest.string() +
           R"(","manifest_sha256":")" + sha256_hex(read_text(manifest)) + R"(","home":")" + home.string() +
           R"(","protocol":"vorn-runtime/v1","auth_protocol":"vorn-native-auth/v1","lifecycle":")" + lifecycle +
           R"("})";
  }
  [[nodiscard]] static std::string registration(const fs::path& where) {
    return read_text(where / "local" / "runtime.json");
  }

  DaemonHomes homes{"vornd-setup"};
  // Built from the temporary folder of `homes`, so it must be declared after it.
  fs::path home = homes.temp.path() / "home";
};

TEST_F(Setup, first_setup_registers_the_default_home_and_a_rerun_or_upgrade_keeps_its_id) {
  PayloadFixture& first = homes.payload("1.2.3");
  const std::string line = homes.setup(first, homes.default_home);
  const std::string id = install_id_of(line);
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << line;
  // Here the home being set up is also the registry home, so one file serves as both copies.
  const fs::path registry = homes.default_home / "local" / "runtime.json";
  EXPECT_EQ(line, R"({"installId":")" + id + R"(","registryFile":")" + registry.string() + R"("})");
  EXPECT_EQ(read_text(registry), expected_registration(first, id, homes.default_home));
  EXPECT_EQ(mode_of(registry), 0600u);
  // Appending the empty name leaves the home folder itself, so the loop covers the home and its
  // three subfolders.
  for (const char* folder : {"", "local", "cloud", "device"}) {
    EXPECT_EQ(mode_of(homes.default_home / folder), 0700u) << folder;
  }

  // A rerun must give the same line. A newly generated id would differ, so this shows the id is
  // taken from the record.
  EXPECT_EQ(homes.setup(first, homes.default_home), line);
  EXPECT_EQ(read_text(registry), expected_registration(first, id, homes.default_home));

  PayloadFixture& newer = homes.payload("1.3.0");
  EXPECT_EQ(install_id_of(homes.setup(newer, homes.default_home)), id);
  EXPECT_EQ(read_text(registry), expected_registration(newer, id, homes.default_home));
}

TEST_F(Setup, going_back_to_an_older_payload_needs_the_exact_expectations) {
  // The newer payload is registered first, so 1.3.9 is a step back from 1.4.0 and is refused
  // unless the call names both versions.
  const std::string id = install_id_of(homes.setup(homes.payload("1.4.0"), home));
  ASSERT_FALSE(id.empty());
  PayloadFixture& older = homes.payload("1.3.9");
  EXPECT_THAT(homes.setup(older, home),
              HasSubstr("class=runtime.downgrade_refused kind=PermissionDenied registered=1.4.0 installed=1.3.9"));
  // "v1.4.0" is not the registered text "1.4.0", so the expectation does not count. The accepted
  // call after it still expects 1.4.0 as registered, which shows the refusals changed nothing.
  EXPECT_THAT(homes.setup(older, home, "desktop", "v1.4.0", "1.3.9"), HasSubstr("class=runtime.downgrade_refused"));
  EXPECT_EQ(install_id_of(homes.setup(older, home, "desktop", "1.4.0", "1.3.9")), id);
  EXPECT_EQ(registration(home), expected_registration(older, id, home));
  // The registry copy must move back together with the home's copy, or the two would disagree at
  // the next set-up.
  EXPECT_EQ(registration(homes.default_home), expected_registration(older, id, home));
}

TEST_F(Setup, lifecycle_is_kept_never_granted_and_persistent_with_the_service) {
  PayloadFixture& payload = homes.payload("1.2.3");
  // Persistent cannot be had by asking for it: with no earlier registration or service the call
  // fails and leaves no record behind.
  EXPECT_THAT(homes.setup(payload, home, "persistent"), StartsWith(kGeneric));
  EXPECT_FALSE(fs::exists(home / "local" / "runtime.json"));

  const std::string id = install_id_of(homes.setup(payload, home, "manual"));
  ASSERT_FALSE(id.empty());
  // The registered lifecycle wins over the requested one, so asking for desktop leaves manual in
  // place.
  EXPECT_EQ(install_id_of(homes.setup(payload, home, "desktop")), id);
  EXPECT_EQ(registration(home), expected_registration(payload, id, home, "manual"));

  homes.configure_service(payload, id, home);
  // The request is the same as before, yet the record turns persistent, because the service is now
  // configured for this home.
  EXPECT_EQ(install_id_of(homes.setup(payload, home, "desktop")), id);
  EXPECT_EQ(registration(home), expected_registration(payload, id, home, "persistent"));
  EXPECT_EQ(registration(homes.default_home), registration(home));
}

TEST_F(Setup, refuses_a_second_home_an_unsafe_layout_and_a_held_home) {
  PayloadFixture& payload = homes.payload("1.2.3");
  ASSERT_FALSE(install_id_of(homes.setup(payload, home)).empty());
  // The registry already names the first home, and it admits one home at a time.
  EXPECT_THAT(homes.setup(payload, homes.temp.path() / "other"),
              HasSubstr("class=runtime.home_registered_elsewhere kind=PermissionDenied"));

  const fs::path inner = homes.default_home / "inner";
  fs::create_directory(inner);
  // Set explicitly because the mode that create_directory gives depends on the umask. The
  // hand-made home in the next test has the same mode and is accepted, so the mode alone is not
  // what refuses this folder, which lies inside the registry home.
  fs::permissions(inner, fs::perms(0755));
  EXPECT_THAT(homes.setup(payload, inner), HasSubstr("check=home.setup class=runtime.unknown kind=PermissionDenied"));

  // The probe must have reported its lock before set-up runs, or the two would race. It holds the
  // default home, not the one being set up, so the refusal shows that set-up needs both.
  const auto probe = start_home_probe("hold-lock", homes.default_home);
  ASSERT_TRUE(probe->wait_for("locked"));
  EXPECT_THAT(homes.setup(payload, home), StartsWith(kGeneric));  // the registry home's lock is held
}

TEST_F(Setup, protects_a_hand_made_home_with_a_fresh_layout) {
  fs::create_directories(home / "logs");
  fs::create_directories(home / "local");
  // Modes are widened on purpose, so the 0700 found afterwards must come from set-up and not from
  // a strict umask.
  for (const fs::path& folder : {home, home / "logs", home / "local"}) fs::permissions(folder, fs::perms(0755));
  PayloadFixture& payload = homes.payload("1.2.3");
  const std::string line = homes.setup(payload, home);
  EXPECT_FALSE(install_id_of(line).empty()) << line;
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "local"), 0700u);
}

TEST_F(Setup, a_persistent_home_takes_its_logon_unit_to_the_new_payload) {
  PayloadFixture& first = homes.payload("1.2.3");
  ASSERT_FALSE(install_id_of(homes.setup(first, home, "manual")).empty());
  const std::string enable = R"({"home":")" + home.string() + R"(","provider":"systemd-user","action":"enable"})";
  // Enabling autostart is what makes this home persistent. Both set-ups ask for manual, and the
  // registration still ends as persistent.
  ASSERT_EQ(homes.run(first, "runtimeAutostartApply", enable), R"({"enabled":true})");
  const fs::path unit = homes.config / "systemd" / "user" / "vornd.service";
  // The trailing space ends the path, so a longer file name starting with "vornd" would not match.
  ASSERT_THAT(read_text(unit), HasSubstr("ExecStart=" + (first.path() / "vornd").string() + " "));

  PayloadFixture& newer = homes.payload("1.3.0");
  const std::string line = homes.setup(newer, home, "manual");
  ASSERT_FALSE(install_id_of(line).empty()) << line;
  // The unit must follow the upgrade, otherwise the next logon would start the daemon of the
  // previous payload.
  EXPECT_THAT(read_text(unit), HasSubstr("ExecStart=" + (newer.path() / "vornd").string() + " "));
  EXPECT_THAT(registration(home), HasSubstr(R"("lifecycle":"persistent")"));
}

TEST_F(Setup, reports_the_install_id_a_pending_sign_in_left_behind) {
  constexpr const char* kLeft = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  // The three values are a lower-case id, the same id in upper case and a number. Set-up succeeds
  // for each of them; only the first is worth reporting.
  const struct {
    std::string value;
    bool reported;
  } cases[] = {
      {std::string("\"") + kLeft + "\"", true},
      {"\"6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F\"", false},
      {"42", false},
  };
  PayloadFixture& payload = homes.payload("1.2.3");
  int n = 0;
  for (const auto& c : cases) {
    const fs::path each = homes.temp.path() / ("home-" + std::to_string(n++));
    fs::create_directories(each / "cloud");
    for (const fs::path& folder : {each, each / "cloud"}) fs::permissions(folder, fs::perms(0700));
    write_text(each / "cloud" / "auth-pending.json", R"({"install_id":)" + c.value + "}");
    fs::permissions(each / "cloud" / "auth-pending.json", fs::perms(0600));
    // Without this the second round would be refused, since the registry would still name home-0.
    fs::remove_all(homes.default_home);  // a new registry for each home
    const std::string line = homes.setup(payload, each);
    ASSERT_FALSE(install_id_of(line).empty()) << line;
    // The searched text runs up to the next member's name, so it fixes the position of the
    // reported id as well as its value.
    EXPECT_EQ(line.find(std::string(R"(,"orphanedInstallId":")") + kLeft + R"(","registryFile":)") != std::string::npos,
              c.reported)
        << c.value << " " << line;
    // The search above would also miss an id reported in upper case, so the member's name must be
    // absent altogether.
    if (!c.reported) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("orphanedInstallId")));
    }
  }
}

TEST_F(Setup, a_single_copy_is_reproduced_never_moved_to_another_payload) {
  PayloadFixture& first = homes.payload("1.2.3");
  const std::string id = install_id_of(homes.setup(first, home));
  ASSERT_FALSE(id.empty());
  // Leaves the registry copy as the only record. A newer payload is then refused, although it
  // could upgrade a home with both copies; the payload named by the copy must first restore the
  // missing one.
  fs::remove(home / "local" / "runtime.json");
  EXPECT_THAT(homes.setup(homes.payload("1.3.0"), home), StartsWith(kGeneric));
  EXPECT_EQ(install_id_of(homes.setup(first, home)), id);
  EXPECT_EQ(registration(home), expected_registration(first, id, home));
}

}  // namespace
}  // namespace vorn::registration

namespace vorn::registration {
namespace {

class NextRegistration : public RegistrationFixture {};

TEST_F(NextRegistration, keeps_the_id_reproduces_one_copy_and_reconciles_two_only_when_one_matches) {
  constexpr const char* kHome = "/home/u/vorn";
  const RuntimeDescriptor current = descriptor_for(kHome);
  RuntimeDescriptor older = current;
  older.app_version = "1.0.0";
  RuntimeDescriptor oldest = current;
  oldest.app_version = "0.9.0";
  RuntimeDescriptor other_id = current;
  other_id.install_id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  // A null pointer stands for a missing copy. With two copies, either they are equal or one
  // already describes the installed payload, as when only one of two writes was done. With a
  // single copy, it must describe that payload itself.
  const struct {
    const char* name;
    const RuntimeDescriptor* home;
    const RuntimeDescriptor* registry;
    bool accepted;
  } cases[] = {
      {"both equal and older", &older, &older, true},
      {"the home copy is the new one", &current, &older, true},
      {"the registry copy is the new one", &older, &current, true},
      {"two copies, neither the new one", &older, &oldest, false},
      {"two identities", &current, &other_id, false},
      {"one copy, the new one", &current, nullptr, true},
      {"one copy of another payload", nullptr, &older, false},
  };
  for (const auto& c : cases) {
    const auto next = next_registration(c.home, c.registry, *installed, kHome, Lifecycle::manual, std::nullopt);
    EXPECT_EQ(next.has_value(), c.accepted) << c.name;
    if (next) {
      // An accepted result is always the full new descriptor: the pair at 1.0.0 comes out as the
      // installed version with its install id kept.
      EXPECT_EQ(*next, current) << c.name;
    } else {
      EXPECT_EQ(runtime::display_text(next.error()), "runtime registration unavailable") << c.name;
    }
  }
  const auto fresh = next_registration(nullptr, nullptr, *installed, kHome, Lifecycle::desktop, std::nullopt);
  ASSERT_TRUE(fresh);
  // With neither copy present there is no id to keep, so a new one is made and the requested
  // lifecycle is taken as it is.
  EXPECT_NE(fresh->install_id, current.install_id);
  EXPECT_EQ(fresh->lifecycle, Lifecycle::desktop);
}

TEST(EffectiveLifecycle, persistent_stays_and_is_never_granted) {
  RuntimeDescriptor persistent;
  persistent.lifecycle = Lifecycle::persistent;
  RuntimeDescriptor manual;
  manual.lifecycle = Lifecycle::manual;
  // Persistent in either copy is enough, whatever the other copy or the request says.
  EXPECT_EQ(effective_lifecycle(Lifecycle::desktop, &manual, &persistent).value(), Lifecycle::persistent);
  EXPECT_EQ(effective_lifecycle(Lifecycle::persistent, &persistent, nullptr).value(), Lifecycle::persistent);
  // An existing manual copy also outweighs the desktop request; the request counts only when there
  // is no copy, as in the next line.
  EXPECT_EQ(effective_lifecycle(Lifecycle::desktop, nullptr, &manual).value(), Lifecycle::manual);
  EXPECT_EQ(effective_lifecycle(Lifecycle::manual, nullptr, nullptr).value(), Lifecycle::manual);
  // A persistent request is an error unless a copy is already persistent, and it is not lowered to
  // manual.
  EXPECT_FALSE(effective_lifecycle(Lifecycle::persistent, &manual, &manual));
  EXPECT_FALSE(effective_lifecycle(Lifecycle::persistent, nullptr, nullptr));
}

}  // namespace
}  // namespace vorn::registration
