/*
 * Checks how the process's user is determined, how account names become numeric ids and how the
 * umask is narrowed. The ProcessIds tests start the probe as a process of its own, because they
 * need other user ids or change the umask, and compare its single output line with an expected
 * string. A change to the wording of that line therefore has to be made here as well.
 */
#include "protection/identities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_owner.hpp"
#include "probe_runner.hpp"

namespace vorn::protection {
namespace {

TEST(Identities, the_current_user_is_the_effective_uid) {
  const auto user = token_sid(TokenClass::User);
  ASSERT_TRUE(user) << runtime::display_text(user.error());
  EXPECT_EQ(user->uid, ::geteuid());
  EXPECT_EQ(token_sid(TokenClass::Owner).value(), *user);
  EXPECT_EQ(sid_to_string(*user), std::to_string(::geteuid()));
  EXPECT_EQ(is_administrators_member(), ::geteuid() == 0);
}

TEST(Identities, accounts_are_looked_up_by_name) {
  EXPECT_EQ(lookup_account_sid("root").value(), "0");
  EXPECT_EQ(lookup_account_sid("nobody").value(), "65534");
  // The explicit length of 5 keeps the NUL inside the last name; cut off there, it would be looked
  // up as "ro".
  for (const std::string_view unknown : {std::string_view("vorn-no-such-account"), std::string_view(""),
                                         std::string_view("ro\0ot", 5)}) {
    const auto found = lookup_account_sid(unknown);
    ASSERT_FALSE(found) << unknown;
    EXPECT_TRUE(runtime::is_generic_refusal(found.error()));
  }
}

class ProcessIds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe with other user ids";
  }
  // Built before SetUp runs, so the program is copied even when the test is then skipped.
  Probe probe;
};

TEST_F(ProcessIds, a_process_whose_user_ids_differ_has_no_user) {
  EXPECT_EQ(probe.run({"token-user"}), "sid=0");
  EXPECT_EQ(probe.run({"token-user"}, kAsNobody), "sid=65534");
  // Real uid nobody, effective root: a set-uid program midway.
  EXPECT_EQ(probe.run({"token-user"}, {"--ruid=65534"}), "error=class=runtime.unknown kind=PermissionDenied");
  // Without a user nothing can be inspected; at a known path that reads as an
  // unreadable protection of the home.
  EXPECT_EQ(probe.run({"inspect-at", probe.folder().string()}), "ok");
  EXPECT_EQ(probe.run({"inspect-at", probe.folder().string()}, {"--ruid=65534"}),
            "error=class=runtime.home_unprotected reason=unreadable_acl kind=PermissionDenied");
}

TEST_F(ProcessIds, an_elevated_process_makes_new_objects_private) {
  // The result is 0077 from either starting mask, and "changed" tells whether the mask moved: 077
  // is already there and gives false. Nobody keeps 0022, since only an elevated process is
  // tightened.
  EXPECT_EQ(probe.run({"default-owner", "022"}), "changed=true umask=0077");
  EXPECT_EQ(probe.run({"default-owner", "027"}), "changed=true umask=0077");
  EXPECT_EQ(probe.run({"default-owner", "077"}), "changed=false umask=0077");
  EXPECT_EQ(probe.run({"default-owner", "022"}, kAsNobody), "changed=false umask=0022");
  EXPECT_EQ(probe.run({"default-owner", "022"}, {"--ruid=65534"}), "error=class=runtime.unknown kind=PermissionDenied");
}

TEST(Identities, tightening_new_object_access_keeps_bits_already_removed) {
  // The umask belongs to the whole process, so a child takes the change and leaves the other tests
  // alone. It ends with _exit to stay out of the rest of the test run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(0027);
    // The bits are joined, not replaced: 0027 | 0007 is 0027, while plain 0007 would give the
    // group its write bit back. The mask can only be read by setting it, hence the umask(0) that
    // follows.
    const std::uint32_t previous = platform::restrict_new_object_access(0007);
    const mode_t now = ::umask(0);
    ::_exit(previous == 0027 && now == 0027 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vorn::protection
