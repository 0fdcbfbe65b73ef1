/*
 * Checks three things a process works out about itself: the trust root of its payload folder, the
 * binding of an open descriptor to its running image, and the path of its native socket.
 */
#include "protection/current_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "protection/native_socket.hpp"
#include "scoped_env.hpp"

using vorn::protection::payload_trust_root;

TEST(PayloadTrustRoot, RuntimeParentLiftsTheRootTwoLevels) {
  struct Case {
    const char* folder;
    const char* root;
  };
  // A parent folder named runtime, in upper or lower case, makes the grandparent the root:
  // /x/runtime/1.2.3 gives /x. Otherwise the folder is its own root, and runtimes does not match.
  const Case cases[] = {
      {"/x/runtime/1.2.3", "/x"}, {"/x/RUNTIME/1.2.3", "/x"}, {"/x/Runtime/1", "/x"},
      {"/x/runtimes/1", "/x/runtimes/1"}, {"/x/bin", "/x/bin"}, {"/runtime/1", "/"},
      {"/x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_trust_root(c.folder), c.root) << c.folder;
}

TEST(RunningImage, BindsOnlyThisProcesssOwnFile) {
  const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(self, 0);
  auto binding = vorn::protection::bind_running_image(self);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(vorn::protection::recheck_running_image(*binding));

  auto moved = *binding;  // a binding carried into another start does not hold
  std::get<vorn::records::ProcessStart::Linux>(moved.start.value).start_ticks += "0";
  EXPECT_TRUE(vorn::runtime::is_generic_refusal(vorn::protection::recheck_running_image(moved).error()));
  moved = *binding;
  moved.image.inode += 1;
  EXPECT_TRUE(vorn::runtime::is_generic_refusal(vorn::protection::recheck_running_image(moved).error()));

  // This is a valid executable too, but not the image of this process, so binding it is refused.
  const int other = ::open("/usr/bin/true", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(vorn::runtime::is_generic_refusal(vorn::protection::bind_running_image(other).error()));
  ::close(self);
  ::close(other);
}

TEST(NativeSocket, PathFollowsTheRuntimeFolder) {
  EXPECT_EQ(vorn::protection::format_native_pipe_name("g-1"), "vorn-native-g-1");
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(vorn::protection::native_socket_path("g-1"), "/run/user/1000/vorn/vorn-native-g-1");
  }
  // A null, empty or relative value falls back to a folder in /tmp that carries the effective user
  // id.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv env("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(vorn::protection::native_socket_path("g-1"),
              "/tmp/vorn-" + std::to_string(::geteuid()) + "/vorn-native-g-1");
  }
}
