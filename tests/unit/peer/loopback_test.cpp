/*
 * Checks that a loopback TCP connection is accepted only while its ends belong to the processes
 * identified beforehand. Child processes play the listener or the desktop; a test opens a peer by
 * process id, connects or looks up owners, changes something in the child and checks again. Two
 * kinds of state are told apart throughout: a stream or check that has failed stays failed, while
 * the peer is marked only when the process itself is gone. Signals to a child are followed by a
 * wait for its answer or exit, so the change has happened before the next check.
 */
#include "peer/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tcp_peer_fixture.hpp"

using vorn::peer::PeerCheck;
using vorn::peer::PeerProcess;
using vorn::peer::SocketAddress;

namespace {

using Clock = std::chrono::steady_clock;

// Turns a failed lookup into null, which callers assert on before they use the peer.
vorn::peer::SharedPeer open_peer(pid_t pid) {
  auto holder = PeerProcess::open_by_id(pid);
  return holder ? *holder : nullptr;
}

// Sets only the last byte, so ipv6(1, port) is ::1.
SocketAddress ipv6(std::uint8_t last, std::uint16_t port, std::uint32_t scope = 0) {
  SocketAddress a;
  a.family = vorn::platform::TcpFamily::ipv6;
  a.address[15] = last;
  a.port = port;
  a.scope = scope;
  return a;
}

SocketAddress mapped_ipv4_loopback(std::uint16_t port) {
  SocketAddress a = ipv6(1, port);
  a.address[10] = a.address[11] = 0xff;
  a.address[12] = 127;
  return a;
}

// The listing holds a descriptor of its own and counts it. That happens in each call, so two
// counts can still be compared.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Connections of this process to a listener of its own, opened and closed a batch
// at a time on another thread until it goes: rows that come and go in the table.
class Churn {
 public:
  Churn() : worker_([this] { run(); }) {}
  // The worker looks at the flag between batches, so the join waits for the current batch to be
  // closed.
  ~Churn() {
    stop_.store(true);
    worker_.join();
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  // Until a first batch has come and gone.
  void wait_for_a_batch() { rounds_.wait(0); }

 private:
  void run() {
    OwnListener others(loopback(0));
    std::vector<int> fds;
    while (!stop_.load()) {
      // Each client is accepted right after it connects, so the queue stays short. A full batch
      // holds 128 descriptors, two for each of the 64 connections.
      for (int i = 0; i < 64; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(others.address.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(client);
          // Gives up on this batch only. What was opened so far is closed below and the next round
          // tries again.
          break;
        }
        // Closed with a reset: no time-wait rows pile up between batches.
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        fds.push_back(client);
        fds.push_back(::accept4(others.fd, nullptr, nullptr, SOCK_CLOEXEC));
      }
      // Each client comes before its accepted end in the list, so the client's reset ends the
      // connection.
      for (const int fd : fds) ::close(fd);
      fds.clear();
      // Raised only after the closing, so a waiter that sees a count other than 0 knows that
      // connections have both come and gone.
      rounds_.fetch_add(1);
      rounds_.notify_all();
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<unsigned> rounds_{0};
  // Declared last: the thread starts in the constructor and uses the two atomics, which must be
  // initialised by then.
  std::thread worker_;
};

}  // namespace

TEST(LoopbackAddress, TargetsOutsideTheTwoLoopbackAddressesAreInvalidWithoutAConnection) {
  Listener listener("127.0.0.1", 0, false);
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);
  // Real listeners stand behind the refused addresses, so a connection made by mistake would
  // arrive and be seen as pending.
  OwnListener other(vorn::peer::ipv4_address({127, 0, 0, 2}, 0));
  OwnListener wildcard(vorn::peer::ipv4_address({0, 0, 0, 0}, 0));
  // An IPv4 listener, because that is where a connection to the mapped IPv6 address would end up.
  OwnListener mapped(vorn::peer::ipv4_address({127, 0, 0, 1}, 0));
  OwnListener v6(ipv6(1, 0));
  for (const auto* own : {&other, &wildcard, &mapped, &v6}) ASSERT_NE(own->address.port, 0);
  struct Case {
    const char* name;
    SocketAddress target;
    const OwnListener* behind;
  };
  // Same address and port as the ::1 listener; only the scope differs, so the scope alone must
  // cause the refusal.
  SocketAddress scoped = v6.address;
  scoped.scope = 1;
  const Case cases[] = {
      {"127.0.0.2", other.address, &other},
      {"0.0.0.0", wildcard.address, &wildcard},
      {"::ffff:127.0.0.1", mapped_ipv4_loopback(mapped.address.port), &mapped},
      {"port 0", loopback(0), nullptr},
      {"::1 with scope id 1", scoped, &v6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::peer::connect_runtime_endpoint(holder, c.target, soon()).error(), PeerCheck::Invalid) << c.name;
    EXPECT_EQ(vorn::peer::verify_loopback_owner(*holder, c.target).error(), PeerCheck::Invalid) << c.name;
    // Port 0 has no listener behind it to look at.
    if (c.behind) {
      EXPECT_FALSE(c.behind->pending()) << c.name;
    }
    // A bad target is the caller's mistake and is not held against the peer.
    EXPECT_FALSE(holder->marked()) << c.name;
  }
  // The same peer passes with its true address, so the refusals above came from the targets.
  EXPECT_TRUE(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)));
}

// The accepted pairs must also come back with local and remote in the order given.
TEST(LoopbackAddress, PairsMustBeTwoDifferentLoopbackEndsOfOneFamily) {
  struct Case {
    const char* name;
    SocketAddress local;
    SocketAddress remote;
    bool accepted;
  };
  const Case cases[] = {
      {"two IPv4 ends", loopback(40000), loopback(27100), true},
      {"two IPv6 ends", ipv6(1, 40000), ipv6(1, 27100), true},
      {"mixed families", loopback(40000), ipv6(1, 27100), false},
      {"identical ends", loopback(27100), loopback(27100), false},
      {"one end not loopback", vorn::peer::ipv4_address({10, 0, 0, 1}, 40000), loopback(27100), false},
      {"remote port 0", loopback(40000), loopback(0), false},
  };
  for (const auto& c : cases) {
    const auto pair = vorn::peer::check_loopback_pair(c.local, c.remote);
    if (c.accepted) {
      ASSERT_TRUE(pair) << c.name;
      EXPECT_EQ(pair->local, c.local) << c.name;
      EXPECT_EQ(pair->remote, c.remote) << c.name;
    } else {
      EXPECT_EQ(pair.error(), PeerCheck::Invalid) << c.name;
    }
  }
  EXPECT_EQ(PeerProcess::open_by_id(-1).error(), PeerCheck::Invalid);
  EXPECT_EQ(vorn::peer::outcome_of(PeerProcess::open_by_id(-1)), PeerCheck::Invalid);
  // Pins the numbers of the last two outcomes, so a value inserted ahead of them is noticed.
  EXPECT_EQ(static_cast<int>(PeerCheck::Io), 6);
  EXPECT_EQ(static_cast<int>(PeerCheck::Ok), 7);
}

TEST(LoopbackOwner, SecondListenerIsAMismatchThatLeavesThePeerUnmarked) {
  Listener listener("127.0.0.1", 0, true);
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);
  // The second listener shares the port, once on the same address and once on the wildcard, which
  // also covers loopback. It goes away at the end of each round, before the next one binds.
  for (const char* beside : {"127.0.0.1", "0.0.0.0"}) {
    Listener second(beside, listener.port, true);
    ASSERT_EQ(second.port, listener.port) << beside;
    EXPECT_EQ(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)).error(), PeerCheck::Mismatch)
        << beside;
    EXPECT_FALSE(holder->marked()) << beside;
  }
  // With the second listener gone the same peer passes again: the mismatch was not remembered.
  EXPECT_TRUE(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)));
}

TEST(LoopbackStream, ThePeersOwnListenerConnectsAndUnreadBytesPass) {
  Listener listener("127.0.0.1", 0, false, true, true);  // accepts after 100 ms and greets
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);

  auto stream = vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), soon());
  ASSERT_TRUE(stream) << static_cast<int>(stream.error());
  // The owner found is the child that accepted, not merely some process behind the port.
  EXPECT_EQ(stream->owner.pid, static_cast<std::uint32_t>(listener.child->pid()));
  EXPECT_EQ(stream->pair.remote, loopback(listener.port));
  // The greeting waits unread in the socket: the stream still passes, and keeps it.
  pollfd p{stream->socket.get(), POLLIN, 0};
  // Waits for the greeting to arrive, so the checks below really run with unread data in the
  // socket.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_TRUE(vorn::peer::verify_runtime_stream_now(*stream));
  EXPECT_TRUE(vorn::peer::verify_runtime_stream(*stream, Clock::now() + std::chrono::seconds(10)));
  char byte = 0;
  // Peeking shows that the first byte is still there, so neither check consumed it.
  EXPECT_EQ(::recv(stream->socket.get(), &byte, 1, MSG_PEEK), 1);
  EXPECT_EQ(byte, 'h');
}

TEST(LoopbackStream, AnotherProcessesListenerIsRefusedAndTheSocketClosed) {
  Listener expected("127.0.0.1", 0, false);
  Listener other("127.0.0.1", 0, false, true);
  auto holder = open_peer(expected.child->pid());
  ASSERT_TRUE(holder);
  // Counted after the children and the peer are set up, so only the refused connection could
  // change the number.
  const auto before = open_descriptors();
  const auto refused = vorn::peer::connect_runtime_endpoint(holder, loopback(other.port), soon());
  ASSERT_FALSE(refused);
  // The other child does accept, so the far end has an owner, but the wrong one. The refusal may
  // come as a mismatch or as the end of the waiting time, and both are accepted.
  EXPECT_TRUE(refused.error() == PeerCheck::Mismatch || refused.error() == PeerCheck::Expired)
      << static_cast<int>(refused.error());
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(holder->marked());
}

TEST(LoopbackStream, AnOwnerThatNeverAppearsExpiresWithinTheCheckWindow) {
  // The kernel completes the connection in the listen queue, but until accept is called no process
  // holds the far end, so there is no owner to find.
  Listener listener("127.0.0.1", 0, false);  // never accepts
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);
  const auto before = open_descriptors();
  const auto started = Clock::now();
  // The caller allows 10 s, yet the answer is expected after about 3 s: the check has a shorter
  // window of its own, and the bounds of 2.9 s and 4 s leave room for timing.
  const auto refused =
      vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), started + std::chrono::seconds(10));
  const auto took = Clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PeerCheck::Expired);
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(LoopbackStream, APeerThatClosesTheConnectionFailsTheStreamButNotThePeer) {
  Listener listener("127.0.0.1", 0, false, true);
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);
  auto stream = vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), soon());
  ASSERT_TRUE(stream) << static_cast<int>(stream.error());
  EXPECT_TRUE(vorn::peer::verify_runtime_stream_now(*stream));

  listener.child->signal(SIGUSR2);
  ASSERT_TRUE(listener.child->wait_for("closed"));
  // The owner is alive but its end is closed, so this is a mismatch and not a changed peer.
  EXPECT_EQ(vorn::peer::verify_runtime_stream_now(*stream).error(), PeerCheck::Mismatch);
  EXPECT_TRUE(stream->failed.load());
  // Asked again, the failed stream gives the same answer; it does not recover.
  EXPECT_EQ(vorn::peer::verify_runtime_stream_now(*stream).error(), PeerCheck::Mismatch);
  EXPECT_FALSE(holder->marked());  // the peer itself is still the one identified
}

TEST(LoopbackStream, AResetConnectionsPendingErrorIsAMismatch) {
  Listener listener("127.0.0.1", 0, false, true, false, true);  // resets on SIGUSR2
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);
  auto stream = vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), soon());
  ASSERT_TRUE(stream) << static_cast<int>(stream.error());

  listener.child->signal(SIGUSR2);
  ASSERT_TRUE(listener.child->wait_for("closed"));
  pollfd p{stream->socket.get(), POLLIN, 0};
  // Without this wait the check could run before the reset reaches this end and still find the
  // connection standing.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the reset has arrived and waits as the socket's error
  EXPECT_EQ(vorn::peer::verify_runtime_stream_now(*stream).error(), PeerCheck::Mismatch);
  EXPECT_FALSE(holder->marked());
}

TEST(LoopbackStream, AnExitedPeerIsChangedThenEveryCheckMismatchesAtOnce) {
  Listener listener("127.0.0.1", 0, false, true);
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);
  auto stream = vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), soon());
  ASSERT_TRUE(stream);

  listener.child->signal(SIGKILL);
  // The exit must be complete, or the first check could still find the process alive.
  ASSERT_TRUE(listener.child->wait_exit());
  // The first check to notice the exit reports Changed and marks the peer. The stream is failed
  // from then on and answers Mismatch, whatever the first reason was.
  EXPECT_EQ(vorn::peer::verify_runtime_stream_now(*stream).error(), PeerCheck::Changed);
  EXPECT_TRUE(holder->marked());
  EXPECT_TRUE(stream->failed.load());
  EXPECT_EQ(vorn::peer::verify_runtime_stream_now(*stream).error(), PeerCheck::Mismatch);
  EXPECT_EQ(vorn::peer::verify_loopback_owner(*holder, loopback(listener.port)).error(), PeerCheck::Changed);
  // The mark decides before the connection does: the listener is gone too, but the answer is
  // Changed and not Io.
  EXPECT_EQ(vorn::peer::connect_runtime_endpoint(holder, loopback(listener.port), soon()).error(), PeerCheck::Changed);
}

TEST(LoopbackStream, NoListenerIsAnIoFailure) {
  Listener listener("127.0.0.1", 0, false);
  auto holder = open_peer(listener.child->pid());
  ASSERT_TRUE(holder);
  // A port nobody listens on: this process's own closed socket's port.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back.
  // The socket never listens, so a connection to the port is refused.
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof me;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&me), &len);
  ::close(probe);
  // The port is kept in network byte order, hence the conversion. A refused connection is an Io
  // failure and says nothing about who owns what.
  EXPECT_EQ(vorn::peer::connect_runtime_endpoint(holder, loopback(ntohs(me.sin_port)), soon()).error(), PeerCheck::Io);
}

// This process plays the daemon's end; a child connects as the desktop.
class ConnectionBetweenProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(listener.address.port, 0);
    // The test process opens itself as the daemon peer, since it holds the listener and the
    // accepted socket.
    daemon = open_peer(::getpid());
    ASSERT_TRUE(daemon);
  }

  // A check of a fresh connection from a new desktop child, with the owners as found now.
  std::unique_ptr<vorn::peer::ConnectionCheck> connect_desktop() {
    // Returns null on any failed step, which the tests assert on. Meant for one call per test, as
    // the fixture keeps a single accepted socket for TearDown to close.
    desktop = std::make_unique<Connector>(listener.address.port);
    if (desktop->port == 0) return nullptr;
    // Accepted before the owners are looked up, because the daemon's end belongs to this process
    // only from then on.
    accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    auto gui = open_peer(desktop->child->pid());
    if (accepted < 0 || !gui) return nullptr;
    const auto daemon_end = listener.address;
    const auto desktop_end = loopback(desktop->port);
    // Each owner is looked up from its own side, so the two addresses swap places between the
    // calls.
    const auto daemon_owner = vorn::peer::verify_socket_owner(daemon->peer, daemon_end, desktop_end, soon());
    const auto desktop_owner = vorn::peer::check_socket(gui->peer, desktop_end, daemon_end, soon());
    // A lookup can fail, or succeed without finding an owner. Either way there is nothing to build
    // the check from.
    if (!daemon_owner || !*daemon_owner || !desktop_owner || !*desktop_owner) return nullptr;
    return std::make_unique<vorn::peer::ConnectionCheck>(daemon, gui, vorn::peer::LoopbackPair{daemon_end, desktop_end},
                                                         **daemon_owner, **desktop_owner);
  }

  void TearDown() override {
    if (accepted >= 0) ::close(accepted);
  }

  OwnListener listener{loopback(0)};
  vorn::peer::SharedPeer daemon;
  std::unique_ptr<Connector> desktop;
  int accepted = -1;
};

TEST_F(ConnectionBetweenProcesses, PassesWhileBothEndsStandAndFailsOnceTheDesktopCloses) {
  auto check = connect_desktop();
  ASSERT_TRUE(check);
  EXPECT_TRUE(vorn::peer::verify_connection(*check, soon()));
  EXPECT_TRUE(vorn::peer::verify_connection(*check, Clock::now() + std::chrono::seconds(10)));

  desktop->child->signal(SIGUSR2);
  ASSERT_TRUE(desktop->child->wait_for("closed"));
  // Closing the socket leaves the desktop process alive, so the check fails for good while neither
  // peer is marked.
  EXPECT_EQ(vorn::peer::verify_connection(*check, soon()).error(), PeerCheck::Mismatch);
  EXPECT_TRUE(check->failed.load());
  EXPECT_FALSE(check->gui->marked());
  EXPECT_FALSE(daemon->marked());
}

TEST_F(ConnectionBetweenProcesses, HoldsWhileOtherConnectionsComeAndGo) {
  auto check = connect_desktop();
  ASSERT_TRUE(check);
  Churn churn;
  // Makes sure the table is already changing when the first of the 500 checks runs.
  churn.wait_for_a_batch();
  for (int i = 0; i < 500; ++i) {
    const auto checked = vorn::peer::verify_connection(*check, soon());
    // One false alarm among the 500 fails the test, and the message gives the round and the
    // outcome.
    ASSERT_TRUE(checked) << "check " << i << ": outcome " << int(vorn::peer::outcome_of(checked));
  }
}

TEST_F(ConnectionBetweenProcesses, AnExitedDesktopIsChangedAndTheCheckStaysFailed) {
  auto check = connect_desktop();
  ASSERT_TRUE(check);
  ASSERT_TRUE(vorn::peer::verify_connection(*check, soon()));

  desktop->child->signal(SIGKILL);
  ASSERT_TRUE(desktop->child->wait_exit());
  // As with a stream, the exit is reported as Changed once and every later answer is Mismatch.
  EXPECT_EQ(vorn::peer::verify_connection(*check, soon()).error(), PeerCheck::Changed);
  EXPECT_TRUE(check->gui->marked());
  EXPECT_EQ(vorn::peer::verify_connection(*check, soon()).error(), PeerCheck::Mismatch);
  // Only the end that went away is marked; the daemon's peer stays usable.
  EXPECT_FALSE(daemon->marked());
}

TEST(LoopbackEndpoint, ResolvesOnlyTheTwoLoopbackSpellingsWithAPort) {
  EXPECT_EQ(vorn::peer::loopback_socket_address({"127.0.0.1", 8123}).value(), loopback(8123));
  EXPECT_EQ(vorn::peer::loopback_socket_address({"::1", 65535}).value(), ipv6(1, 65535));
  // The host is compared as exact text: a trailing space, the long spelling of ::1 and the name
  // localhost are refused although they could lead to the same place.
  for (const vorn::records::Endpoint& refused : std::initializer_list<vorn::records::Endpoint>{
           {"127.0.0.1", 0}, {"::1", 0}, {"localhost", 80}, {"127.0.0.2", 80}, {"::ffff:127.0.0.1", 80},
           {"127.0.0.1 ", 80}, {"0:0:0:0:0:0:0:1", 80}, {"", 80}}) {
    const auto address = vorn::peer::loopback_socket_address(refused);
    ASSERT_FALSE(address) << refused.host << ":" << refused.port;
    EXPECT_EQ(address.error().kind(), vorn::runtime::ErrorKind::PermissionDenied);
    // The text shown is the same for every refusal and gives away neither host nor port.
    EXPECT_EQ(vorn::runtime::display_text(address.error()), "runtime unavailable");
  }
}
