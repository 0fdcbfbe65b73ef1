#include "peer/tcp_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tcp_peer_fixture.hpp"

namespace fs = std::filesystem;
using vorn::peer::PeerCheck;
using vorn::peer::PeerProcess;
using vorn::peer::SocketAddress;
using vorn::platform::TcpFamily;

namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(const std::string& local, const std::string& remote, const std::string& state,
                const std::string& inode = "4242") {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

// A blocking client connection to 127.0.0.1:port and its own address.
struct Client {
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    self = loopback(ntohs(me.sin_port));
  }
  ~Client() { ::close(fd); }
  int fd = -1;
  bool connected = false;
  SocketAddress self;
};

}  // namespace

TEST(TcpTable, ParsesRowsAndRefusesMalformedTables) {
  const auto rows = vorn::peer::parse_tcp_table(
      std::string(kHeader) + row("0100007F:1F90", "00000000:0000", "0A") +
          row("0100007F:1F90", "0100007F:C000", "01", "77") + row("0100007F:1F90", "0100007F:C001", "03", "0"),
      TcpFamily::ipv4);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);  // the row of inode 0 is not held by anyone yet
  EXPECT_EQ((*rows)[0].local, loopback(8080));
  EXPECT_EQ((*rows)[0].state, vorn::peer::kTcpListen);
  EXPECT_EQ((*rows)[1].remote, loopback(0xC000));
  EXPECT_EQ((*rows)[1].state, vorn::peer::kTcpEstablished);
  EXPECT_EQ((*rows)[1].inode, 77u);

  const auto v6 = vorn::peer::parse_tcp_table(
      std::string(kHeader) + row("00000000000000000000000001000000:0050", "00000000000000000000000000000000:0000", "0A"),
      TcpFamily::ipv6);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0].local.address[15], 1);  // ::1
  EXPECT_EQ((*v6)[0].local.port, 80);

  // Rows cut to their first fields, so 65536 of them stay within 8 MiB.
  const std::string compact = "0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 4242\n";
  std::string full = kHeader;
  for (std::size_t i = 0; i < vorn::peer::kTcpTableRows; ++i) full += compact;
  EXPECT_EQ(vorn::peer::parse_tcp_table(full, TcpFamily::ipv4).value().size(), vorn::peer::kTcpTableRows);
  const std::string over = full + compact;

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"65537 rows", over},
      {"bad hexadecimal", std::string(kHeader) + row("0100007G:1F90", "00000000:0000", "0A")},
      {"short address", std::string(kHeader) + row("100007F:1F90", "00000000:0000", "0A")},
      {"unknown state", std::string(kHeader) + row("0100007F:1F90", "00000000:0000", "0D")},
      {"state zero", std::string(kHeader) + row("0100007F:1F90", "00000000:0000", "00")},
      {"no inode", std::string(kHeader) + "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000\n"},
      {"over 8 MiB", std::string(kHeader) + std::string(vorn::peer::kTcpTableBytes, ' ')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::peer::parse_tcp_table(c.text, TcpFamily::ipv4).error(), PeerCheck::Malformed) << c.name;
  }
}

TEST(TcpOwner, ChildListenerIsOwnedUntilAnotherListensBeside) {
  Listener first("127.0.0.1", 0, true);
  ASSERT_NE(first.port, 0);
  auto peer = PeerProcess::open(static_cast<std::uint32_t>(first.child->pid()), soon());
  ASSERT_TRUE(peer);
  EXPECT_TRUE(vorn::peer::socket_owner_matches(*peer, loopback(first.port), soon()));
  // Another port, or this process's own listener, is not the peer's.
  EXPECT_EQ(vorn::peer::socket_owner_matches(*peer, loopback(first.port == 65535 ? 1 : first.port + 1), soon()).error(),
            PeerCheck::Mismatch);

  for (const char* beside : {"127.0.0.1", "0.0.0.0"}) {
    Listener second(beside, first.port, true);
    ASSERT_EQ(second.port, first.port) << beside;
    Client client(first.port);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(vorn::peer::socket_owner_matches(*peer, loopback(first.port), soon()).error(), PeerCheck::Mismatch)
        << beside;
    EXPECT_EQ(vorn::peer::verify_socket_owner(*peer, loopback(first.port), client.self, soon()).error(),
              PeerCheck::Mismatch)
        << beside;
  }
  EXPECT_TRUE(vorn::peer::socket_owner_matches(*peer, loopback(first.port), soon()));
}

TEST(TcpOwner, ConnectionIsVisibleOnceAccepted) {
  Listener listener("127.0.0.1", 0, false);
  ASSERT_NE(listener.port, 0);
  auto peer = PeerProcess::open(static_cast<std::uint32_t>(listener.child->pid()), soon());
  ASSERT_TRUE(peer);
  Client client(listener.port);
  ASSERT_TRUE(client.connected);

  const auto at = loopback(listener.port);
  EXPECT_EQ(vorn::peer::verify_socket_owner(*peer, at, client.self, soon()).value(), std::nullopt);
  EXPECT_EQ(vorn::peer::check_socket(*peer, at, client.self, soon()).value(), std::nullopt);

  listener.child->signal(SIGUSR1);
  ASSERT_TRUE(listener.child->wait_for("accepted"));
  const auto pid = static_cast<std::uint32_t>(listener.child->pid());
  const auto owner = vorn::peer::verify_socket_owner(*peer, at, client.self, soon()).value();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, pid);
  EXPECT_NE(owner->inode, 0u);
  EXPECT_EQ(vorn::peer::check_socket(*peer, at, client.self, soon()).value(), owner);
  // This process's end of the same connection is not the peer's.
  EXPECT_EQ(vorn::peer::check_socket(*peer, client.self, at, soon()).error(), PeerCheck::Mismatch);
  EXPECT_EQ(vorn::peer::verify_socket_owner(*peer, at, client.self, std::chrono::steady_clock::now()).error(),
            PeerCheck::Expired);
}
