// The install folder repair over real folders holding a signed payload: which are
// left alone (with the Info line), which become owner-only (with the Warn line), and
// which fail the start.

#include <sys/xattr.h>
#include <unistd.h>

#include "run_tool.hpp"
#include "runtime_checks_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop::daemon;

// A buffer size of 0 asks only for the length of the value, so a result of 0 or more means the
// attribute exists. An absent attribute and a failed call both give -1 and read as false. The l
// form looks at a link itself, not its target.
bool has_xattr(const fs::path& p, const char* name) { return ::lgetxattr(p.c_str(), name, nullptr, 0) >= 0; }

// Each test shapes `resources` or its surroundings, runs the repair, then compares whole log lines
// and mode bits. The two builders below spell out the full text, so a change of wording in the
// daemon must be made here too.
class InstallRepair : public RuntimeCheckFixture {
 protected:
  [[nodiscard]] std::string skipped_line(const fs::path& folder) const {
    return "INFO  vorn_desktop_lib::daemon: install folder " + folder.string() +
           " not repaired (not owned by this user or not an Vorn-only folder)";
  }
  [[nodiscard]] std::string repaired_line(const fs::path& folder) const {
    return "WARN  vorn_desktop_lib::daemon: runtime.install_repaired: protected the install folder " +
           folder.string() + " (current user, SYSTEM, Administrators; inheritance off)";
  }
  [[nodiscard]] bool repair_refused() const {
    // Looks for a fragment only, which separates a refusal by the repair from one by the signed
    // check that runs after it.
    for (const auto& line : log.lines()) {
      if (line.find("install folder repair refused") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(InstallRepair, folders_at_or_above_a_well_known_root_or_below_home_are_left_alone_and_still_checked) {
  // The folder has to start open to others: only then does the unchanged 0755 at the end prove
  // that the repair held back.
  ASSERT_EQ(mode_of(resources), 0755U);
  {
    // A well-known root below the install folder.
    const ScopedEnv data("XDG_DATA_HOME", (resources / "share").c_str());
    EXPECT_TRUE(run_task());
  }
  {
    // The install folder is a well-known root itself.
    const ScopedEnv cache("XDG_CACHE_HOME", (resources.string() + "/").c_str());
    // The added slash checks that the root is compared without its trailing separator; compared as
    // raw text, the two would differ.
    EXPECT_TRUE(run_task());
  }
  {
    // The install folder is HOME's child.
    const ScopedEnv home("HOME", resources.parent_path().c_str());
    // `resources` is <temp>/apps/vorn, so HOME becomes <temp>/apps and is the direct parent of the
    // install folder.
    EXPECT_TRUE(run_task());
  }
  // Exactly one Info line per run: a Warn or error line from any of the three would break the
  // equality.
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, skipped_line(resources)));
  EXPECT_EQ(mode_of(resources), 0755U);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(InstallRepair, a_folder_of_another_user_is_left_alone_and_the_signed_check_still_runs) {
  // Giving a folder away needs the privilege to change owners; without it the test stops here.
  ASSERT_EQ(::chown(resources.c_str(), 65534, 65534), 0);
  const auto result = run_task();
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front(), skipped_line(resources));
  EXPECT_FALSE(repair_refused());
  EXPECT_EQ(mode_of(resources), 0755U);
  // Both outcomes of the signed check are accepted. What is fixed is the order: the skip line
  // comes first, and a refusal adds exactly one more line.
  if (!result) {
    // The signed check refused the foreign folder on its own.
    ASSERT_EQ(log.lines().size(), 2U);
    EXPECT_NE(log.lines()[1].find("signed runtime check refused"), std::string::npos) << log.lines()[1];
  }
}

TEST_F(InstallRepair, our_open_folder_and_one_with_named_user_entries_become_owner_only_with_the_warn_line) {
  EXPECT_TRUE(run_task());
  EXPECT_EQ(mode_of(resources), 0700U);

  // The first run left 0700, so the folder is opened again. The setfacl call then adds an access
  // entry and, through `d:`, a default entry that new children would inherit.
  ASSERT_EQ(::chmod(resources.c_str(), 0750), 0);
  ASSERT_TRUE(run_tool({"setfacl", "-m", "u:65534:rx,d:u:65534:rx", resources.string()}));
  ASSERT_TRUE(has_xattr(resources, "system.posix_acl_access"));
  EXPECT_TRUE(run_task());
  EXPECT_EQ(mode_of(resources), 0700U);
  // The mode alone would not prove this: named entries can stay stored while the group bits, which
  // show the ACL mask, read as 0. Both attributes must therefore be gone.
  EXPECT_FALSE(has_xattr(resources, "system.posix_acl_access"));
  EXPECT_FALSE(has_xattr(resources, "system.posix_acl_default"));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{repaired_line(resources), repaired_line(resources)}));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(InstallRepair, a_protected_folder_is_left_alone_without_a_log_line) {
  // Already owner-only, so there is nothing to repair. Unlike a skipped folder, this case logs
  // nothing at all.
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  EXPECT_TRUE(run_task());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(mode_of(resources), 0700U);
}

TEST_F(InstallRepair, a_runtime_folder_that_is_a_link_skips_the_repair_without_failing_it) {
  const fs::path other = temp.path() / "apps" / "linked";
  fs::create_directories(other);
  // The link leads to the real payload, so it is being a link, not missing content, that makes the
  // repair skip this folder.
  fs::create_directory_symlink(resources / "runtime", other / "runtime");
  (void)vorn::desktop::daemon::protect_install_folder(other, vorn::kVersion);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front(), skipped_line(other));
  EXPECT_FALSE(repair_refused());
  // New folders get 0777 less the umask, so this value presumes a umask of 022.
  EXPECT_EQ(mode_of(other), 0755U);
}

TEST_F(InstallRepair, an_install_folder_given_as_a_link_fails_the_start_as_redirected) {
  const fs::path link = temp.path() / "apps" / "vorn-link";
  fs::create_directory_symlink(resources, link);
  const auto result = vorn::desktop::daemon::protect_install_folder(link, vorn::kVersion);
  ASSERT_FALSE(result);
  // The detail names the link as it was passed in, not the folder it leads to.
  EXPECT_EQ(result.error(), StartError::runtime("runtime.path_redirected", link.string()));
  const std::string error = vorn::runtime::display_text(
      vorn::runtime::runtime_error(vorn::runtime::RuntimeCheckCode::PathRedirected, link.string()));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR vorn_desktop_lib::daemon: runtime.path_redirected: install "
                                                   "folder repair refused (detail: " +
                                                   link.string() + "; error: " + error + ")"}));
  expect_one_report("runtime.path_redirected");
  // `resources` is the link's target; a repair that followed the link would have left it at 0700.
  EXPECT_EQ(mode_of(resources), 0755U);
}

}  // namespace
