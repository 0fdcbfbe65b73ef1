// The data folder check before a start and the set-up state of a data home, on
// real folders.

#include <sys/stat.h>

#include "records/descriptor.hpp"
#include "runtime_checks_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop::daemon;
using vorn::records::Lifecycle;

// Verifies the payload before each test, because the checks take the installed runtime as an
// argument. Each test then shapes data_home and looks at the kind of error that comes back.
class DataFolder : public RuntimeCheckFixture {
 protected:
  void SetUp() override { verify_payload(); }

  // local/runtime.json in `home`, private, recording `recorded_home`.
  static void register_home(const fs::path& home, const std::string& recorded_home, Lifecycle lifecycle) {
    fs::create_directories(home / "local");
    // Owner-only modes on the folder and the record keep protection out of the question, so that a
    // refusal comes from what the record says.
    fs::permissions(home / "local", fs::perms::owner_all);
    vorn::records::RuntimeDescriptor descriptor;
    descriptor.schema = "vorn-runtime/v1";
    descriptor.install_id = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";
    descriptor.app_version = vorn::kVersion;
    descriptor.target = "linux-x64";
    // The manifest path and digest do not belong to the payload under test, yet homes registered
    // this way pass, so here only the recorded home and the lifecycle decide.
    descriptor.manifest_path = "/opt/vorn/runtime/runtime-manifest.json";
    descriptor.manifest_sha256 = std::string(64, 'a');
    descriptor.home = recorded_home;
    descriptor.protocol = "vorn-runtime/v1";
    descriptor.auth_protocol = "vorn-native-auth/v1";
    descriptor.lifecycle = lifecycle;
    write_text(home / "local" / "runtime.json", descriptor.to_json());
    fs::permissions(home / "local" / "runtime.json", fs::perms::owner_read | fs::perms::owner_write);
  }
};

TEST_F(DataFolder, a_home_without_local_a_missing_home_and_a_home_registered_to_itself_pass) {
  EXPECT_TRUE(run_pre_spawn_checks(*installed, data_home));
  EXPECT_TRUE(run_pre_spawn_checks(*installed, temp.path() / "data" / "absent"));
  register_home(data_home, data_home.string(), Lifecycle::desktop);
  EXPECT_TRUE(run_pre_spawn_checks(*installed, data_home));
  register_home(data_home, data_home.string(), Lifecycle::manual);
  EXPECT_TRUE(run_pre_spawn_checks(*installed, data_home));
  // A passing check is silent, so nothing may have been logged after four passes.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DataFolder, a_home_registered_elsewhere_or_as_persistent_is_another_runtime_s) {
  // The text ends at the opening parenthesis because what follows depends on the case. The first
  // case looks for the other home's path there separately.
  const std::string head = "the data folder " + data_home.string() + " is registered to another Vorn runtime (";
  register_home(data_home, (temp.path() / "other").string(), Lifecycle::desktop);
  const auto elsewhere = run_pre_spawn_checks(*installed, data_home);
  ASSERT_FALSE(elsewhere);
  ASSERT_TRUE(elsewhere.error().as_other());
  EXPECT_EQ(elsewhere.error().as_other()->text.substr(0, head.size()), head);
  EXPECT_NE(elsewhere.error().as_other()->text.find((temp.path() / "other").string()), std::string::npos);

  // The recorded home is right this time, so the persistent lifecycle alone causes the refusal.
  register_home(data_home, data_home.string(), Lifecycle::persistent);
  const auto persistent = run_pre_spawn_checks(*installed, data_home);
  ASSERT_FALSE(persistent);
  ASSERT_TRUE(persistent.error().as_other());
  EXPECT_EQ(persistent.error().as_other()->text.substr(0, head.size()), head);
  // Both refusals are plain text errors and not runtime errors, so no runtime report may have been
  // recorded for them.
  EXPECT_TRUE(recorded().empty());
}

TEST_F(DataFolder, an_unprotected_home_fails_its_check_as_a_runtime_check) {
  ASSERT_EQ(::chmod(data_home.c_str(), 0755), 0);
  // A home without "local" passes, as the first test shows, so the folder is needed for the 0755
  // mode to count.
  fs::create_directories(data_home / "local");
  const auto checked = run_pre_spawn_checks(*installed, data_home);
  ASSERT_FALSE(checked);
  ASSERT_TRUE(checked.error().as_runtime());
  EXPECT_EQ(checked.error().as_runtime()->code, "runtime.home_unprotected");
  expect_one_report("runtime.home_unprotected");
}

TEST_F(DataFolder, a_payload_changed_after_its_check_fails_the_recheck_before_the_set_up) {
  // One added space leaves the JSON meaning the same but changes the bytes. The payload was
  // verified in SetUp, so only a second verification inside the checks can notice it.
  write_text(payload.path() / "runtime-manifest.json", read_text(payload.path() / "runtime-manifest.json") + " ");
  const auto checked = run_pre_spawn_checks(*installed, data_home);
  ASSERT_FALSE(checked);
  ASSERT_TRUE(checked.error().as_runtime());
  EXPECT_EQ(checked.error().as_runtime()->code, "runtime.payload_tampered");
}

TEST_F(RuntimeCheckFixture, only_a_fresh_mkdir_home_without_a_registration_awaits_set_up) {
  const fs::path home = temp.path() / "fresh";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // The umask may take bits away from the mkdir mode, so chmod fixes the mode at exactly 0755.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  EXPECT_TRUE(home_awaits_setup(home));

  fs::create_directory(home / "local");
  EXPECT_TRUE(home_awaits_setup(home));
  // The presence of the record ends the waiting state, even though its content is an empty object.
  write_text(home / "local" / "runtime.json", "{}");
  EXPECT_FALSE(home_awaits_setup(home));

  const fs::path private_home = temp.path() / "private";
  ASSERT_EQ(::mkdir(private_home.c_str(), 0700), 0);
  EXPECT_FALSE(home_awaits_setup(private_home));

  // The target qualifies by itself and the link to it does not, so the function must look at the
  // link and not follow it.
  const fs::path link = temp.path() / "link";
  const fs::path target = temp.path() / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, link);
  EXPECT_TRUE(home_awaits_setup(target));
  EXPECT_FALSE(home_awaits_setup(link));
  EXPECT_FALSE(home_awaits_setup(temp.path() / "absent"));
}

}  // namespace
