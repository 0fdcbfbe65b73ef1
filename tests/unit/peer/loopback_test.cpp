#include "peer/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tcp_peer_fixture.hpp"

using vorn::peer::PeerError;
using vorn::peer::SocketAddress;

namespace {

vorn::peer::SharedPeer open_peer(const Listener& listener) {
  auto holder = vorn::peer::open_by_id(listener.child->pid());
  return holder ? *holder : nullptr;
}

SocketAddress ipv6(std::uint8_t last, std::uint16_t port, std::uint32_t scope = 0) {
  SocketAddress a;
  a.family = vorn::platform::TcpFamily::ipv6;
  a.address[15] = last;
  a.port = port;
  a.scope = scope;
  return a;
}

}  // namespace

TEST(LoopbackOwner, RefusesAddressesThatAreNotThisMachinesLoopback) {
  Listener listener("127.0.0.1", 0, false);
  auto holder = open_peer(listener);
  ASSERT_TRUE(holder);
  SocketAddress mapped = ipv6(0, listener.port);  // ::ffff:127.0.0.1
  mapped.address[10] = mapped.address[11] = 0xff;
  mapped.address[12] = 127;
  mapped.address[15] = 1;
  struct Case {
    const char* name;
    SocketAddress address;
  };
  const Case cases[] = {
      {"127.0.0.2", vorn::peer::ipv4_address({127, 0, 0, 2}, listener.port)},
      {"::ffff:127.0.0.1", mapped},
      {"port 0", loopback(0)},
      {"::1 scope 1", ipv6(1, listener.port, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::peer::verify_loopback_owner(*holder, c.address).error(), PeerError::BadInput) << c.name;
    EXPECT_EQ(vorn::peer::connect_runtime_endpoint(holder, c.address, soon()).error(), PeerError::BadInput) << c.name;
    EXPECT_FALSE(holder->failed.load()) << c.name;
  }
  EXPECT_TRUE(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)));
}

TEST(LoopbackOwner, SecondListenerFailsTheHolderForGood) {
  Listener listener("127.0.0.1", 0, true);
  auto holder = open_peer(listener);
  ASSERT_TRUE(holder);
  {
    Listener wildcard("0.0.0.0", listener.port, true);
    ASSERT_EQ(wildcard.port, listener.port);
    EXPECT_EQ(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)).error(), PeerError::NotOwned);
  }
  EXPECT_TRUE(holder->failed.load());
  EXPECT_EQ(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)).error(), PeerError::Changed);
}

TEST(LoopbackStream, ConnectsToALateAcceptorAndFailsOnceClosed) {
  Listener listener("127.0.0.1", 0, false, true);  // accepts 100 ms after each connection
  auto holder = open_peer(listener);
  ASSERT_TRUE(holder);

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(2);
  auto stream = vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), deadline);
  ASSERT_TRUE(stream) << static_cast<int>(stream.error());
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(stream->owner_pid, static_cast<std::uint32_t>(listener.child->pid()));
  EXPECT_TRUE(vorn::peer::open_runtime_stream(*stream));

  listener.child->signal(SIGUSR2);
  ASSERT_TRUE(listener.child->wait_for("closed"));
  EXPECT_EQ(vorn::peer::open_runtime_stream(*stream).error(), PeerError::NotOwned);
  EXPECT_TRUE(stream->failed);
  EXPECT_EQ(vorn::peer::open_runtime_stream(*stream).error(), PeerError::NotOwned);
  EXPECT_FALSE(holder->failed.load());  // the peer itself is still the one identified
}

TEST(LoopbackStream, ExitedPeerFailsTheHolderForGood) {
  Listener listener("127.0.0.1", 0, false, true);
  auto holder = open_peer(listener);
  ASSERT_TRUE(holder);
  auto stream = vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), soon());
  ASSERT_TRUE(stream);

  listener.child->signal(SIGKILL);
  ASSERT_TRUE(listener.child->wait_exit());
  EXPECT_EQ(vorn::peer::open_runtime_stream(*stream).error(), PeerError::Changed);
  EXPECT_TRUE(holder->failed.load());
  EXPECT_TRUE(stream->failed);
  EXPECT_EQ(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)).error(), PeerError::Changed);
  EXPECT_EQ(vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), soon()).error(), PeerError::Changed);
}

TEST(LoopbackStream, NoListenerIsAnIoFailure) {
  Listener listener("127.0.0.1", 0, false);
  auto holder = open_peer(listener);
  ASSERT_TRUE(holder);
  // A port nobody listens on: this process's own closed socket's port.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof me;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&me), &len);
  ::close(probe);
  EXPECT_EQ(vorn::peer::connect_runtime_endpoint(holder, loopback(ntohs(me.sin_port)), soon()).error(), PeerError::Io);
}

TEST(LoopbackEndpoint, ResolvesOnlyTheTwoLoopbackSpellingsWithAPort) {
  EXPECT_EQ(vorn::peer::loopback_socket_address({"127.0.0.1", 8123}).value(), loopback(8123));
  EXPECT_EQ(vorn::peer::loopback_socket_address({"::1", 65535}).value(), ipv6(1, 65535));
  for (const vorn::records::Endpoint& refused : std::initializer_list<vorn::records::Endpoint>{
           {"127.0.0.1", 0}, {"::1", 0}, {"localhost", 80}, {"127.0.0.2", 80}, {"::ffff:127.0.0.1", 80},
           {"127.0.0.1 ", 80}, {"0:0:0:0:0:0:0:1", 80}, {"", 80}}) {
    const auto address = vorn::peer::loopback_socket_address(refused);
    ASSERT_FALSE(address) << refused.host << ":" << refused.port;
    EXPECT_EQ(address.error().kind(), vorn::runtime::ErrorKind::PermissionDenied);
    EXPECT_EQ(vorn::runtime::display_text(address.error()), "runtime unavailable");
  }
}
