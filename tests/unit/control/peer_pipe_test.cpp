/*
 * Checks which numbers can stand for a process, and that a connected socket names the process at
 * its other end.
 */
#include "control/peer_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace vorn::control {
namespace {

// The largest accepted id is 2147483647; one more is refused, as are zero and negative numbers,
// which kill treats as groups and not as one process.
TEST(PeerPipeProcess, only_ids_of_a_signed_32_bit_process_can_name_one) {
  const struct {
    std::int64_t pid;
    bool usable;
  } cases[] = {
      {0, false},
      {-1, false},
      {1, true},
      {std::numeric_limits<std::int32_t>::max(), true},
      {std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1, false},
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_pipe_pid(c.pid), c.usable) << c.pid;
}

TEST(PeerPipeProcess, either_end_names_the_process_at_the_other) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Both ends live in this process, so each must report its own pid.
  const PeerPipe server{platform::ScopedFd(ends[0]), true};
  const PeerPipe client{platform::ScopedFd(ends[1]), false};
  for (const PeerPipe* end : {&server, &client}) {
    const auto process = peer_pipe_process(*end);
    ASSERT_TRUE(process);
    EXPECT_EQ((*process)->peer.pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE((*process)->failed);
  }

  // A socket that was never connected has no process to name, and this comes back as the
  // runtime-unavailable error.
  const PeerPipe unconnected{platform::ScopedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), true};
  const auto none = peer_pipe_process(unconnected);
  ASSERT_FALSE(none);
  EXPECT_TRUE(runtime::is_runtime_unavailable(none.error()));
}

}  // namespace
}  // namespace vorn::control
