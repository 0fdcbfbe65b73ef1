/*
 * Checks, without a daemon, that a ResolvedRuntime closes its socket and wipes its token when it
 * is released or destroyed. A socket pair takes the place of the connection: the runtime owns one
 * end and the test watches the other for the close. Meanwhile an observer copies secret
 * allocations just before they are freed, so their last contents can be examined.
 */
#include "sdk/resolved_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn::sdk {
namespace {

// The freed allocations of secrets, as they were just before being freed.
std::vector<std::vector<unsigned char>>& released() {
  static std::vector<std::vector<unsigned char>> storage;
  return storage;
}

void observe(const unsigned char* data, std::size_t capacity) { released().emplace_back(data, data + capacity); }

class SdkResolvedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage is static, so blocks recorded by an earlier test would otherwise count for this
    // one.
    released().clear();
    set_release_observer(observe);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    runtime_end_ = platform::ScopedFd(ends[0]);
    daemon_end_ = platform::ScopedFd(ends[1]);
  }
  void TearDown() override { set_release_observer(nullptr); }

  ResolvedRuntime resolved() {
    ResolvedRuntime runtime;
    runtime.token = SecretText(kToken);
    runtime.token.append(std::string(100, 't'));  // grown: capacity beyond the first text
    runtime.canonical_home = "/h";
    // This moves the fixture's only runtime end away, so resolved can supply a connected runtime
    // once per test.
    runtime.connection.socket = std::move(runtime_end_);
    return runtime;
  }

  // The daemon's end sees the connection close.
  bool closed() const {
    char byte = 0;
    // A return of 0 means the other end has closed. While it is open with nothing sent,
    // MSG_DONTWAIT makes recv return -1 at once instead of blocking.
    return ::recv(daemon_end_.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }

  // A freed allocation that held the token, all zeros by the time it went.
  static bool token_wiped() {
    return std::ranges::any_of(released(), [](const std::vector<unsigned char>& block) {
      // The full token is 64 + 100 = 164 bytes, so a smaller block, such as one left behind when
      // the text grew, cannot satisfy the check.
      return block.size() >= kToken.size() + 100 &&
             std::ranges::all_of(block, [](unsigned char byte) { return byte == 0; });
    });
  }

  static constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  platform::ScopedFd runtime_end_;
  platform::ScopedFd daemon_end_;
};

TEST_F(SdkResolvedRuntime, release_closes_the_socket_and_wipes_the_token) {
  ResolvedRuntime runtime = resolved();
  EXPECT_FALSE(closed());
  runtime.release();
  EXPECT_TRUE(closed());
  EXPECT_TRUE(token_wiped());
  EXPECT_TRUE(runtime.token.empty());
  EXPECT_FALSE(runtime.connection.socket.valid());
}

TEST_F(SdkResolvedRuntime, going_out_of_scope_releases_once) {
  {
    ResolvedRuntime moved_from = resolved();
    // Moving must hand over the open socket without closing it. The owner is const, so release is
    // left to its destructor, and the emptied source is destroyed after it.
    const ResolvedRuntime owner = std::move(moved_from);
    EXPECT_FALSE(closed());
  }
  EXPECT_TRUE(closed());
  EXPECT_TRUE(token_wiped());
}

}  // namespace
}  // namespace vorn::sdk
