/*
 * Follows a TCP socket from its table row to the process that holds it, first in separate steps
 * and then as a whole. Made-up rows test the conversion of the table, and sockets of the test
 * process test the kernel lookups, with the inode from fstat as the expected answer. The owner
 * checks then run against a child that listens. The inode ties the steps together: a row names it
 * and a process is searched for a descriptor with it, while 0 means that no process holds the
 * socket yet.
 */
#include "peer/tcp_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/socket_inodes.hpp"
#include "tcp_peer_fixture.hpp"

namespace fs = std::filesystem;
using vorn::peer::PeerCheck;
using vorn::peer::PeerProcess;
using vorn::peer::SocketAddress;
using vorn::platform::TcpFamily;

namespace {

// For a socket this is the same number that the kernel's TCP tables list, so it can be compared
// directly with a row. Zero means that fstat failed.
std::uint64_t inode_of(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A blocking client connection to 127.0.0.1:port and its own address.
struct Client {
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Kept as a flag because gtest's ASSERT macros can't be used in a constructor; the tests
    // assert it. True doesn't mean accepted: the kernel completes the handshake while the
    // connection still waits in the listener's queue.
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    // The kernel picks the client's port during connect, so the address can be read only after it.
    self = loopback(ntohs(me.sin_port));
  }
  ~Client() { ::close(fd); }
  int fd = -1;
  bool connected = false;
  SocketAddress self;
};

}  // namespace

TEST(TcpTable, RowsAreTheHeldSocketsInTheMibNumberingWithinBounds) {
  using vorn::platform::TcpSocketRow;
  const std::vector<TcpSocketRow> sockets = {
      {loopback(8080), {}, TCP_LISTEN, 4242},
      {loopback(8080), loopback(0xC000), TCP_ESTABLISHED, 77},
      {loopback(8080), loopback(0xC001), TCP_SYN_RECV, 0},  // not held by anyone yet
      {loopback(8080), loopback(0xC002), TCP_CLOSE_WAIT, 78},
  };
  // Four sockets go in and three rows come out. The third is dropped, so the close-wait socket
  // moves up to index 2.
  const auto rows = vorn::peer::owner_rows(sockets);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].local, loopback(8080));
  EXPECT_EQ((*rows)[0].state, vorn::peer::kTcpListen);
  EXPECT_EQ((*rows)[1].remote, loopback(0xC000));
  // Linux and the MIB number the states differently: established is 1 in Linux and 5 in the MIB,
  // listen is 10 and 2. Close-wait is 8 in both, so that row alone wouldn't show a missing
  // conversion.
  EXPECT_EQ((*rows)[1].state, vorn::peer::kTcpEstablished);
  EXPECT_EQ((*rows)[1].inode, 77u);
  // The table tells only the inode. The pid stays 0 here because finding it takes a search through
  // a process's descriptors.
  EXPECT_EQ((*rows)[1].pid, 0u);
  EXPECT_EQ((*rows)[2].state, 8u);  // close-wait

  // Exactly the limit is accepted. One row more refuses the whole table instead of cutting it
  // short, since a cut table could hide a second owner.
  std::vector<TcpSocketRow> full(vorn::peer::kTcpTableRows, sockets[0]);
  EXPECT_EQ(vorn::peer::owner_rows(full).value().size(), vorn::peer::kTcpTableRows);
  full.push_back(sockets[0]);
  EXPECT_EQ(vorn::peer::owner_rows(full).error(), PeerCheck::Malformed);
  // A state without a translation makes the table Malformed and isn't skipped. The inode is set,
  // so the row can't be passed over as held by no one.
  for (const std::uint8_t state : {0, 13, 255}) {
    const TcpSocketRow odd{loopback(8080), {}, state, 4242};
    EXPECT_EQ(vorn::peer::owner_rows(std::span(&odd, 1)).error(), PeerCheck::Malformed) << int(state);
  }
}

TEST(TcpDiag, FindsListenersAndConnectionsByTheirEnds) {
  SocketAddress v6_loopback{.family = TcpFamily::ipv6};
  // The IPv6 loopback address ::1 is fifteen zero bytes followed by a one.
  v6_loopback.address[15] = 1;
  // Port 0 lets the kernel choose a free port, so the real address has to be taken from the
  // listener afterwards.
  for (const auto& wanted : {loopback(0), v6_loopback}) {
    const auto family = wanted.family;
    SCOPED_TRACE(family == TcpFamily::ipv4 ? "IPv4" : "IPv6");
    OwnListener listener(wanted);
    ASSERT_NE(listener.address.port, 0);
    const auto at = listener.address;
    const auto listeners = vorn::platform::find_tcp_listeners(family, at.port, 8);
    ASSERT_TRUE(listeners);
    ASSERT_EQ(listeners->size(), 1u);
    EXPECT_EQ(listeners->front().local, at);
    EXPECT_EQ(listeners->front().remote, SocketAddress{.family = family});
    EXPECT_EQ(listeners->front().state, TCP_LISTEN);
    EXPECT_EQ(listeners->front().inode, inode_of(listener.fd));

    auto client = vorn::platform::connect_tcp(at, std::chrono::seconds(5));
    ASSERT_TRUE(client);
    const auto self = vorn::platform::socket_local_address(client->get()).value();
    // Listed before it is accepted, but held by no process.
    const auto pending = vorn::platform::find_tcp_connection(at, self);
    // The outer test asks whether the lookup worked, the inner one whether it found a row; a
    // connection that doesn't exist is an empty answer and not an error.
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ((*pending)->inode, 0u);

    const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const auto theirs = vorn::platform::find_tcp_connection(at, self).value();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->local, at);
    EXPECT_EQ(theirs->remote, self);
    EXPECT_EQ(theirs->state, TCP_ESTABLISHED);
    EXPECT_EQ(theirs->inode, inode_of(accepted));
    // The local end comes first. Swapping the two addresses asks for the other socket of the same
    // connection, here the client's own.
    const auto ours = vorn::platform::find_tcp_connection(self, at).value();
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->inode, inode_of(client->get()));
    // The listener's dump leaves its connections out.
    EXPECT_EQ(vorn::platform::find_tcp_listeners(family, at.port, 8).value().size(), 1u);

    // No connection has these ends: the listener at `at` is not an answer.
    auto nobody = self;
    nobody.port = 1;
    EXPECT_EQ(vorn::platform::find_tcp_connection(at, nobody).value(), std::nullopt);
    ::close(accepted);
  }
}

TEST(TcpDiag, ListenersOnAPortAreAllOfThemUpToOnePastTheLimit) {
  OwnListener first(loopback(0), true);
  ASSERT_NE(first.address.port, 0);
  const auto port = first.address.port;
  // Reuses the port that the kernel gave the first listener. All the listeners ask to share it,
  // the first included, as a port can't be shared with a socket that didn't agree.
  OwnListener beside(loopback(port), true);
  OwnListener wildcard(vorn::peer::ipv4_address({0, 0, 0, 0}, port), true);
  ASSERT_EQ(beside.address.port, port);
  ASSERT_EQ(wildcard.address.port, port);

  const auto all = vorn::platform::find_tcp_listeners(TcpFamily::ipv4, port, 8);
  ASSERT_TRUE(all);
  std::vector<std::uint64_t> inodes;
  for (const auto& row : *all) inodes.push_back(row.inode);
  // The order of the kernel's answer isn't part of the check, so both lists are sorted before they
  // are compared.
  std::ranges::sort(inodes);
  std::vector<std::uint64_t> expected = {inode_of(first.fd), inode_of(beside.fd), inode_of(wildcard.fd)};
  std::ranges::sort(expected);
  EXPECT_EQ(inodes, expected);
  // With three listeners, limit 1 gives two rows and limit 0 gives one. The extra row tells the
  // caller that there are more than it allowed, without reading them all.
  EXPECT_EQ(vorn::platform::find_tcp_listeners(TcpFamily::ipv4, port, 1).value().size(), 2u);
  EXPECT_EQ(vorn::platform::find_tcp_listeners(TcpFamily::ipv4, port, 0).value().size(), 1u);
  // The other family's table has none of them.
  EXPECT_TRUE(vorn::platform::find_tcp_listeners(TcpFamily::ipv6, port, 8).value().empty());
}

TEST(SocketDescriptors, ADescriptorHoldsOnlyTheSocketItNamesNow) {
  const pid_t self = ::getpid();
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const auto first_inode = inode_of(first);
  const auto second_inode = inode_of(second);
  EXPECT_TRUE(vorn::platform::descriptor_holds_socket(self, first, first_inode));
  EXPECT_FALSE(vorn::platform::descriptor_holds_socket(self, first, second_inode));
  const auto listed = vorn::platform::process_socket_descriptors(self).value();
  EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& s) { return s.fd == first && s.inode == first_inode; }));

  // The descriptor number given to another socket no longer holds the first.
  ASSERT_EQ(::dup3(second, first, O_CLOEXEC), first);
  // dup3 closed the first socket and put the second under its number. An answer remembered from an
  // earlier listing would now be wrong, so the descriptor has to be looked up anew each time.
  EXPECT_FALSE(vorn::platform::descriptor_holds_socket(self, first, first_inode));
  EXPECT_TRUE(vorn::platform::descriptor_holds_socket(self, first, second_inode));
  ::close(second);
  ::close(first);
  EXPECT_FALSE(vorn::platform::descriptor_holds_socket(self, first, second_inode));
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The inode is the right one for this descriptor, but it belongs to a file that isn't a socket,
  // so the number alone must not be enough.
  EXPECT_FALSE(vorn::platform::descriptor_holds_socket(self, file, inode_of(file)));
  ::close(file);
  EXPECT_FALSE(vorn::platform::descriptor_holds_socket(self, -1, first_inode));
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
    // Lives for one round only. The next round needs the port without it, and the check after the
    // loop expects the peer to be the sole owner again.
    Listener second(beside, first.port, true);
    ASSERT_EQ(second.port, first.port) << beside;
    Client client(first.port);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(vorn::peer::socket_owner_matches(*peer, loopback(first.port), soon()).error(), PeerCheck::Mismatch)
        << beside;
    // The client's connection doesn't have to be accepted for this: the second listener is enough
    // for a Mismatch, where a lone listener would give an empty answer.
    EXPECT_EQ(vorn::peer::verify_socket_owner(*peer, loopback(first.port), client.self, soon()).error(),
              PeerCheck::Mismatch)
        << beside;
  }
  EXPECT_TRUE(vorn::peer::socket_owner_matches(*peer, loopback(first.port), soon()));
}

TEST(TcpOwner, ConnectionIsVisibleOnceAccepted) {
  // Started without automatic accepting, so the child takes the connection only on SIGUSR1 and the
  // test can look at the time before it.
  Listener listener("127.0.0.1", 0, false);
  ASSERT_NE(listener.port, 0);
  auto peer = PeerProcess::open(static_cast<std::uint32_t>(listener.child->pid()), soon());
  ASSERT_TRUE(peer);
  Client client(listener.port);
  ASSERT_TRUE(client.connected);

  const auto at = loopback(listener.port);
  // An empty value and not an error: the connection exists but no process holds it yet, so the
  // caller may ask again later.
  EXPECT_EQ(vorn::peer::verify_socket_owner(*peer, at, client.self, soon()).value(), std::nullopt);
  EXPECT_EQ(vorn::peer::check_socket(*peer, at, client.self, soon()).value(), std::nullopt);

  listener.child->signal(SIGUSR1);
  // The signal returns before the child has acted on it. Without waiting for this line the next
  // lookup could still find the connection unheld.
  ASSERT_TRUE(listener.child->wait_for("accepted"));
  const auto pid = static_cast<std::uint32_t>(listener.child->pid());
  const auto owner = vorn::peer::verify_socket_owner(*peer, at, client.self, soon()).value();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, pid);
  EXPECT_NE(owner->inode, 0u);
  EXPECT_EQ(vorn::peer::check_socket(*peer, at, client.self, soon()).value(), owner);
  // This process's end of the same connection is not the peer's.
  EXPECT_EQ(vorn::peer::check_socket(*peer, client.self, at, soon()).error(), PeerCheck::Mismatch);
  // The same question was answered just above, so only the deadline that has already passed can
  // make it fail.
  EXPECT_EQ(vorn::peer::verify_socket_owner(*peer, at, client.self, std::chrono::steady_clock::now()).error(),
            PeerCheck::Expired);
}
