/*
 * Checks the exclusive lock on runtime.lock in a home's local folder, using real files and child
 * processes. A test opens the folder, opens or checks the lock file in it, and moves that file
 * into lock_file_exclusive, which returns a lock that lasts as long as its object. Further
 * attempts from this process and from a probe process then show whether the lock is held. The last
 * test covers lock files that are refused before any locking.
 */
#include "home/runtime_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "home_probe_runner.hpp"
#include "runtime_error/diagnostics.hpp"
#include "runtime_home.hpp"

namespace vorn::home {
namespace {

namespace fs = std::filesystem;

// Error 11 is EAGAIN on Linux: a taken lock is reported at once instead of being waited for.
constexpr const char* kRefused = "class=runtime.unknown os=11 kind=WouldBlock";

class RuntimeLocks : public ::testing::Test {
 protected:
  HeldFolder local() {
    auto folder = protection::open_protected(home.text(), "local", false);
    EXPECT_TRUE(folder) << runtime::format_diagnostics(folder.error());
    return std::move(*folder);
  }
  // A second open of runtime.lock in this process, locked.
  std::string lock_again(const HeldFolder& folder) {
    auto file = check_runtime_lock_file(folder);
    if (!file) return runtime::format_diagnostics(file.error());
    // The lock is a local object, so a "locked" answer has already given the lock up again when
    // this returns.
    auto lock = lock_file_exclusive(std::move(*file));
    return lock ? "locked" : runtime::format_diagnostics(lock.error());
  }
  std::string lock_from_another_process() {
    const auto child = start_home_probe("try-lock", home.path());
    const auto line = child->wait_for("");
    // Waits for the child to end, so that a lock it obtained cannot still be held when the test
    // goes on.
    child->wait_exit();
    return line.value_or("no answer");
  }

  RuntimeHome home;
};

TEST_F(RuntimeLocks, a_held_lock_refuses_every_other_open_at_once) {
  const HeldFolder folder = local();
  auto first = open_runtime_lock_file(folder);
  ASSERT_TRUE(first) << runtime::format_diagnostics(first.error());
  struct stat st {};
  ASSERT_EQ(::stat((home.local() / "runtime.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto held = lock_file_exclusive(std::move(*first));
  ASSERT_TRUE(held);

  // The refusal within the same process matters: the lock belongs to the open file, whereas a
  // classic per-process fcntl lock would be granted again here.
  EXPECT_EQ(lock_again(folder), kRefused);
  EXPECT_EQ(lock_from_another_process(), std::string("error=") + kRefused);

  { const RuntimeLock released = std::move(*held); }
  EXPECT_EQ(lock_again(folder), "locked");
  EXPECT_EQ(lock_from_another_process(), "locked");
}

TEST_F(RuntimeLocks, a_lock_of_a_killed_process_is_free_again) {
  const HeldFolder folder = local();
  const auto holder = start_home_probe("hold-lock", home.path());
  // Without this wait the attempt below could run before the child has the lock, and succeed.
  ASSERT_TRUE(holder->wait_for("locked"));
  EXPECT_EQ(lock_again(folder), kRefused);
  // SIGKILL cannot be caught, so no cleanup code runs in the child and the release is left to the
  // kernel. Waiting for the exit makes sure it has happened.
  holder->signal(SIGKILL);
  ASSERT_TRUE(holder->wait_exit());
  EXPECT_EQ(lock_again(folder), "locked");
}

TEST_F(RuntimeLocks, a_lock_file_that_is_not_private_is_refused) {
  const HeldFolder folder = local();
  write_file(home.local() / "runtime.lock", "", 0644);
  EXPECT_EQ(runtime::format_diagnostics(open_runtime_lock_file(folder).error()),
            "class=runtime.unknown reason=foreign_ace kind=PermissionDenied");
  EXPECT_TRUE(runtime::is_generic_refusal(check_runtime_lock_file(folder).error()));
  struct stat st {};
  ASSERT_EQ(::stat((home.local() / "runtime.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // an existing file keeps its mode

  fs::remove(home.local() / "runtime.lock");
  // The link's target does not exist, so following the link while creating the file would make
  // "elsewhere". Error 40 is ELOOP on Linux, and the last check shows that nothing was created.
  fs::create_symlink(home.temp() / "elsewhere", home.local() / "runtime.lock");
  EXPECT_EQ(runtime::format_diagnostics(open_runtime_lock_file(folder).error()),
            "class=runtime.unknown os=40 kind=FilesystemLoop");
  EXPECT_FALSE(fs::exists(home.temp() / "elsewhere"));
}

}  // namespace
}  // namespace vorn::home
