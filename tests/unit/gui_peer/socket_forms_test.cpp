// What the GUI peer link takes from the platform layer: a connect to the native
// peer socket that never waits, and the text of a loopback address.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/tcp_socket.hpp"
#include "platform/unix_socket.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::platform::connect_unix_socket;

// Binds a new stream socket to path and hands the descriptor to the caller, who must close it. A
// negative backlog skips listen, leaving a socket file that refuses connections.
int bound_socket(const fs::path& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy leaves out the terminating NUL, which the zeroed addr supplies, so the path must be
  // shorter than sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  return fd;
}

// 0 stands for a successful connect, so a case that connects by mistake shows up as 0 against its
// expected errno.
int error_of(const fs::path& path) {
  const auto connected = connect_unix_socket(path.string());
  return connected ? 0 : connected.error().code;
}

TEST(PipeConnect, connects_non_blocking_or_fails_at_once_with_the_systems_error) {
  const TempFolder folder;
  const fs::path listening = folder.path() / "listening";
  const int listener = bound_socket(listening, 4);
  const auto connected = connect_unix_socket(listening.string());
  ASSERT_TRUE(connected);
  EXPECT_NE(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(connected->get(), F_GETFD) & FD_CLOEXEC, 0);

  // Not listening: a socket file bound and never listened on.
  const fs::path bound = folder.path() / "bound";
  const int unlistened = bound_socket(bound, -1);
  // A full backlog: the one waiting connection is never accepted.
  const fs::path full = folder.path() / "full";
  // On Linux a backlog of 0 still queues one connection: the first connect below fills the queue
  // and the next one gets EAGAIN.
  const int busy = bound_socket(full, 0);
  auto waiting = connect_unix_socket(full.string());
  ASSERT_TRUE(waiting);

  // The last path is "/" plus 107 letters, 108 bytes in all, which fills sun_path and leaves no
  // room for the NUL.
  const struct {
    const char* label;
    fs::path path;
    int error;
  } cases[] = {
      {"nothing there", folder.path() / "absent", ENOENT},
      {"not listening", bound, ECONNREFUSED},
      {"backlog full", full, EAGAIN},
      {"108 bytes", fs::path("/" + std::string(107, 'p')), ENAMETOOLONG},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.path), c.error) << c.label;
  ::close(listener);
  ::close(unlistened);
  ::close(busy);
}

TEST(PipeConnect, addresses_read_as_dotted_ipv4_or_the_standard_ipv6_form) {
  using vorn::platform::SocketAddress;
  using vorn::platform::TcpFamily;
  // The family keeps its default here, and the dotted result depends on that default being IPv4.
  SocketAddress v4{};
  v4.address = {127, 0, 0, 1};
  SocketAddress v6{};
  v6.family = TcpFamily::ipv6;
  v6.address[15] = 1;
  SocketAddress doc{};
  doc.family = TcpFamily::ipv6;
  // As 16-bit groups this is 2001, 0db8, four zero groups, 000a and 0001; leading zeros drop and
  // the zero run becomes "::".
  doc.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x01};
  EXPECT_EQ(vorn::platform::address_host_text(v4), "127.0.0.1");
  EXPECT_EQ(vorn::platform::address_host_text(v6), "::1");
  EXPECT_EQ(vorn::platform::address_host_text(doc), "2001:db8::a:1");
}

}  // namespace
