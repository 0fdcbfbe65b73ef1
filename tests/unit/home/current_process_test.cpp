/*
 * Runs a copy of the probe program from a temporary install tree and checks the line it prints
 * about itself. The expected pid, start time and image hash are gathered outside the probe, from
 * the child handle, /proc and the sha256sum tool. The second test changes the group and mode of
 * folders in that tree between runs and checks which layouts the probe refuses.
 */
#include "home/current_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "child_process.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// A copy of the probe at <temp>/app/runtime/1.2.3/home_probe: its trust root is
// <temp>/app, so app, runtime and 1.2.3 get the strict inspection.
struct InstalledProbe {
  InstalledProbe() : version(folder.path() / "app" / "runtime" / "1.2.3"), image(version / "home_probe") {
    fs::create_directories(version);
    // The umask shapes what create_directories makes, so the modes are set outright to give the
    // tests a known start.
    for (const auto& level : {folder.path(), folder.path() / "app", folder.path() / "app" / "runtime", version}) {
      ::chmod(level.c_str(), 0755);
    }
    fs::copy_file(VORN_HOME_PROBE_PATH, image);
  }
  // The probe's line; the child stays alive, so its /proc record can be read.
  std::string describe() {
    // A new call replaces the previous child, so child->pid() and child->lines() refer to the
    // latest run.
    child = std::make_unique<ChildProcess>(image.string(), std::vector<std::string>{"describe"},
                                           std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"},
                                           fs::path(VORN_ARTIFACT_DIR) / "describe-probe.stderr.txt", "/dev/null");
    return child->wait_for("").value_or("");
  }
  // Must stay declared ahead of version and image: members are built in declaration order, and
  // their initializers read it.
  TempFolder folder;
  fs::path version;
  fs::path image;
  std::unique_ptr<ChildProcess> child;
};

std::string start_ticks_of(pid_t pid) {
  const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold spaces or ')', so the cut is made at the last
  // ')'. Skipping ") " lands on field 3, and the 20 reads of the loop end on field 22, the start
  // time.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

std::string sha256sum_of(const fs::path& file) {
  // The tool prints 64 hex digits followed by the file name; the cut keeps the digits.
  ChildProcess sum("/usr/bin/sha256sum", {file.string()}, {}, fs::path(VORN_ARTIFACT_DIR) / "sha256sum.stderr", "");
  return sum.wait_for("").value_or("").substr(0, 64);
}

}  // namespace

TEST(DescribeCurrentProcess, GivesPidStartAndImageHash) {
  InstalledProbe probe;
  const auto line = probe.describe();
  const auto pid = probe.child->pid();
  EXPECT_EQ(line, "pid=" + std::to_string(pid) + " started=" + start_ticks_of(pid) +
                      " sha256=" + sha256sum_of(probe.image));
}

TEST(DescribeCurrentProcess, StrictLevelsRefuseForeignWritersUnlessSticky) {
  InstalledProbe probe;
  const auto runtime = probe.version.parent_path();
  ASSERT_EQ(::chown(runtime.c_str(), 0, 12345), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0775), 0);
  const auto refused = probe.describe();
  EXPECT_NE(refused.find("error=class=runtime.install_unprotected"), std::string::npos) << refused;
  EXPECT_NE(refused.find("reason=foreign_ace"), std::string::npos) << refused;

  // With the sticky bit, members of group 12345 can still add entries but cannot rename or delete
  // those of others, so the same folder now passes.
  ASSERT_EQ(::chmod(runtime.c_str(), 01775), 0);
  EXPECT_TRUE(probe.describe().starts_with("pid=")) << probe.child->lines().back();

  // Above the trust root only the shape counts: a group-writable parent passes.
  ASSERT_EQ(::chown(probe.folder.path().c_str(), 0, 12345), 0);
  ASSERT_EQ(::chmod(probe.folder.path().c_str(), 0775), 0);
  EXPECT_TRUE(probe.describe().starts_with("pid=")) << probe.child->lines().back();
}
