/*
 * Checks that a process running as root creates files closed to group and others, while another
 * user's umask stays as it was. A umask belongs to the whole process, so the scenarios that change
 * it run in forked children, which leaves the test runner's own mask alone. A child hands its
 * result back through its exit status, and the parent then reads the created file's mode from
 * disk.
 */
#include "lib/hardening.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorn::desktop {
namespace {

TEST(Hardening, only_an_elevated_process_restricts_new_objects) {
  struct Case {
    std::uint32_t euid;
    std::uint32_t bits;
  } cases[] = {{0, 077}, {1, 0}, {1000, 0}, {65534, 0}};
  for (const auto& c : cases) EXPECT_EQ(default_owner_restriction({c.euid}), c.bits) << c.euid;
}

// Runs the hardening in a child process (as `uid`, when given) that starts from
// umask 022, creates `file` with mode 0666, and reports the umask it ended with.
struct ChildResult {
  mode_t umask_after;
  mode_t file_mode;
};

ChildResult run_child(const std::filesystem::path& file, std::optional<uid_t> uid) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group ids go first: once the user id is dropped, the process may no longer change its
    // groups.
    if (uid && (setresgid(*uid, *uid, *uid) != 0 || setresuid(*uid, *uid, *uid) != 0)) _exit(200);
    umask(022);
    (void)set_process_default_owner();
    // With O_EXCL the mode must come from this open: 0666 under 077 gives 0600, under 022 gives
    // 0644.
    const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (fd < 0) _exit(201);
    close(fd);
    // The umask can be read only by setting it.
    const mode_t now = umask(0);
    // The expected masks 077 (63) and 022 (18) stay below the setup failures 200 and 201.
    _exit(static_cast<int>(now));
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_LT(code, 200) << "child could not set up";
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  return {static_cast<mode_t>(code), static_cast<mode_t>(st.st_mode & 07777)};
}

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-hardening-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  // Writable by the unprivileged child too.
  chmod(tmpl.c_str(), 0777);
  return tmpl;
}

TEST(Hardening, root_makes_new_files_private) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto dir = make_temp_dir();
  const ChildResult r = run_child(dir / "as-root", std::nullopt);
  EXPECT_EQ(r.umask_after, 077);
  EXPECT_EQ(r.file_mode, 0600);
  std::filesystem::remove_all(dir);
}

TEST(Hardening, an_ordinary_user_is_left_unchanged) {
  const auto dir = make_temp_dir();
  std::optional<uid_t> as;
  if (geteuid() == 0) as = 65534;  // drop to nobody in the child
  const ChildResult r = run_child(dir / "as-user", as);
  EXPECT_EQ(r.umask_after, 022);
  EXPECT_EQ(r.file_mode, 0644);
  std::filesystem::remove_all(dir);
}

TEST(Hardening, tightening_keeps_bits_already_removed) {
  const pid_t pid = fork();
  if (pid == 0) {
    umask(0027);
    // 0027 joined with 0007 stays 0027; plain replacement would give back the group write bit.
    auto previous = platform::restrict_new_object_access(0007);
    const mode_t now = umask(0);
    _exit(previous && *previous == 0027 && now == 0027 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vorn::desktop
