/*
 * Runs the native peer server inside the test process and plays its clients over the real socket.
 * The fixture points XDG_RUNTIME_DIR at a folder of its own, and start() fills the one state slot,
 * from which the accept loop and a thread for each peer follow. Tests judge the outcome by the
 * kernel's thread names, the socket file, the stop flag and what a client reads first. Handlers
 * and thread failures are set before start(), and the state must be taken before another start can
 * succeed.
 */
#include "native_peer/native_peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "home/peer_pipe.hpp"
#include "home/uuid.hpp"
#include "control/peer_pipe.hpp"
#include "native_peer/pipe_server.hpp"
#include "native_peer_support.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using native_peer::StopFlag;

namespace {

// The kernel's names of the two threads.
const std::string kLoopComm = "vorn-native-pee";
// The kernel keeps 15 characters of a thread name, so the 16 of "vorn-native-pair" lose their
// last.
const std::string kPairComm = "vorn-native-pai";

// Uses lstat, so a symbolic link in the socket's place would show as a link. The zeroed struct
// makes a missing path give mode 0, which fails the checks.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

// A peer handler that greets its client with "+" and holds the connection until
// the client leaves or the server stops.
runtime::IoResult<void> hold_until_client_leaves(control::PeerPipe end, const StopFlag& stop) {
  // The "+" tells the client that a handler is serving it. MSG_NOSIGNAL matters because the client
  // may have left already, and a SIGPIPE would end the whole test process.
  const int fd = end.handle.get();
  (void)::send(fd, "+", 1, MSG_NOSIGNAL);
  // Polling in steps of 5 ms brings the loop back to the stop flag; a plain blocking recv would
  // keep the thread until the client left.
  while (!stop->load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    char byte = 0;
    // Zero means the client closed and a negative result an error; both end the hold, while a byte
    // that does arrive is dropped.
    if (::recv(fd, &byte, 1, 0) <= 0) break;
  }
  return {};
}

class NativePeerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Also right for tests that took the state themselves, since taking from an empty slot
    // succeeds.
    EXPECT_TRUE(native_peer::take_native_peer());
    // Nothing may outlive the test: the loop and every peer thread end on their own.
    EXPECT_TRUE(eventually([] { return thread_count(kLoopComm) == 0 && thread_count(kPairComm) == 0; }));
    // The hooks are reset only after the wait for the threads, so the next test starts from the
    // defaults without changing them under a running peer.
    native_peer::set_gui_peer_handler(nullptr);
    native_peer::fail_thread_starts(std::nullopt);
  }

  // Starts the state for a new generation; gives the socket's path.
  std::string start() {
    // A fresh generation gives each start its own socket name, so a path left by an earlier round
    // cannot be mistaken for this one.
    generation_ = home::new_uuid_text().value();
    EXPECT_TRUE(native_peer::start_native_peer(generation_, "install-1", "/home/of/runtime"));
    return (runtime_dir_.path() / "vorn" / ("vorn-native-" + generation_)).string();
  }

  // The state's stop flag.
  static StopFlag stop_flag() {
    // Copies the shared flag out of the state, so a test can still read it after the state is
    // taken. Null means that the lock failed or the slot is empty.
    auto slot = native_peer::lock_native_peer();
    return slot && **slot ? (**slot)->stop : nullptr;
  }

  // Ended means both that the loop thread is gone and that the socket's name is removed;
  // symlink_status looks at the name itself without following a link.
  static bool ended(const std::string& path) {
    return thread_count(kLoopComm) == 0 && !fs::exists(fs::symlink_status(path));
  }

  // The folder is declared before the variable, whose value is read from its path.
  TempFolder runtime_dir_;
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_dir_.path().c_str()};
  std::string generation_;
};

}  // namespace

TEST_F(NativePeerTest, ServesAnOwnerOnlySocketAndClosesRefusedGreetingsUnanswered) {
  const auto path = start();
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
  // special bit would fail the comparison too.
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  EXPECT_EQ(mode_of(fs::path(path).parent_path()) & 07777, 0700u);
  EXPECT_EQ(thread_count(kLoopComm), 1);
  {
    auto slot = native_peer::lock_native_peer();
    ASSERT_TRUE(slot && **slot);
    EXPECT_EQ((**slot)->generation, generation_);
    EXPECT_EQ((**slot)->install_id, "install-1");
    EXPECT_EQ((**slot)->home, "/home/of/runtime");
    EXPECT_FALSE((**slot)->device);
  }
  // A client that leaves before it is accepted stops nothing.
  UnixClient(path).leave();

  // This process is the client: of this user, so it passes identification. A body
  // read whole and refused closes in order; a header above the Hello limit closes
  // with the body unread, which the client sees as a reset.
  const std::string v2 = R"({"schema":"vorn-gui-peer/v2","gui_path":"/a","release":"r","sums":"s","signature":"g"})";
  // The header announces 716,801 bytes, but the frame is cut to its 4 header bytes and 1,000 of
  // the body.
  std::string oversized = frame(std::string(716801, 'x'));
  oversized.resize(4 + 1000);
  const struct {
    std::string sent;
    std::string answer;
  } cases[] = {
      {frame(v2), "eof"},
      {frame("{not json"), "eof"},
      {oversized, "reset"},
  };
  for (const auto& c : cases) {
    const UnixClient client(path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.sent));
    // The failure message skips the 4 header bytes, which are not text.
    EXPECT_EQ(client.first_answer(), c.answer) << c.sent.substr(4, 40);
  }
}

TEST_F(NativePeerTest, EightPeersAtOnceANinthClosedAndANewOneServedOnceOneLeaves) {
  native_peer::set_gui_peer_handler(&hold_until_client_leaves);
  const auto path = start();
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < native_peer::kPeerLimit; ++i) {
    clients.push_back(std::make_unique<UnixClient>(path));
    // Waiting for each "+" before the next client connects makes sure that every earlier one
    // already has its thread, so the count below is exact.
    ASSERT_EQ(clients.back()->first_answer(), "+") << "client " << i;
  }
  EXPECT_EQ(thread_count(kPairComm), native_peer::kPeerLimit);

  const UnixClient ninth(path);
  EXPECT_EQ(ninth.first_answer(), "eof");
  // Turning the ninth away must not disturb the others: they get neither more bytes nor a close.
  for (const auto& client : clients) EXPECT_TRUE(client->quiet());

  clients.front()->leave();
  // The place is free only once the peer's thread has ended, so a client connecting right after
  // leave() could still be turned away.
  ASSERT_TRUE(eventually([] { return thread_count(kPairComm) == native_peer::kPeerLimit - 1; }));
  const UnixClient later(path);
  EXPECT_EQ(later.first_answer(), "+");
}

TEST(PeerPipeAccept, ClientThatLeftBeforeItWasAcceptedGivesNothingToServe) {
  TempFolder runtime_dir;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime_dir.path().c_str());
  auto pipe = home::create_peer_pipe("accept-1");
  ASSERT_TRUE(pipe);
  const auto path = pipe->path();
  native_peer::PeerPipeServer server(std::move(*pipe));

  // With nobody waiting, accepting returns WouldBlock at once instead of blocking.
  auto none = native_peer::accept_peer_pipe(server);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), runtime::ErrorKind::WouldBlock);

  // A client that has already closed still stands in the listen queue. It gives the same
  // WouldBlock as an empty queue, so a caller needs no case of its own for it.
  UnixClient(path).leave();
  auto gone = native_peer::accept_peer_pipe(server);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), runtime::ErrorKind::WouldBlock);

  const UnixClient staying(path);
  auto end = native_peer::accept_peer_pipe(server);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->server_end);
  int buffer = 0;
  socklen_t length = sizeof buffer;
  ASSERT_EQ(::getsockopt(end->handle.get(), SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
  EXPECT_EQ(buffer, 2 * 65536);  // the kernel doubles what it is asked for
  ASSERT_TRUE(end->handle.close());
  EXPECT_EQ(staying.first_answer(), "eof");
}

TEST_F(NativePeerTest, ClosingSocketsAndPermits) {
  // Before any state exists closing changes nothing and makes no state.
  EXPECT_TRUE(native_peer::close_socket("a"));
  EXPECT_TRUE(native_peer::close_request("r"));
  {
    // The lock succeeds while the slot it guards is empty, which shows that the two closes made no
    // state.
    auto slot = native_peer::lock_native_peer();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(**slot);
  }

  start();
  const std::string a = home::new_uuid_text().value(), b = home::new_uuid_text().value();
  const std::string r1 = home::new_uuid_text().value(), r2 = home::new_uuid_text().value();
  const std::string r3 = home::new_uuid_text().value();
  const auto socket_a = std::make_shared<native_peer::RegisteredSocket>(records::SocketEndpoints{});
  const auto socket_b = std::make_shared<native_peer::RegisteredSocket>(records::SocketEndpoints{});
  // Socket a carries permits r1 and r2, socket b carries r3. The pointers kept here let the test
  // read the flags after the tables have dropped their entries.
  const auto request_1 = std::make_shared<native_peer::IssuedPermit>(a, socket_a, nullptr);
  const auto request_3 = std::make_shared<native_peer::IssuedPermit>(b, socket_b, nullptr);
  {
    auto slot = native_peer::lock_native_peer();
    ASSERT_TRUE(slot && **slot);
    auto& state = ***slot;
    ASSERT_TRUE(native_peer::socket_table_insert(state.sockets, a, socket_a));
    ASSERT_TRUE(native_peer::socket_table_insert(state.sockets, b, socket_b));
    ASSERT_TRUE(native_peer::permit_table_insert(state.permits, r1, request_1));
    ASSERT_TRUE(native_peer::permit_table_insert(state.permits, r2,
                                                 std::make_shared<native_peer::IssuedPermit>(a, socket_a, nullptr)));
    ASSERT_TRUE(native_peer::permit_table_insert(state.permits, r3, request_3));
  }
  // Handles are random, so the lists are sorted before they are compared; the prefixes keep
  // sockets and permits apart.
  const auto tables = [] {
    auto slot = native_peer::lock_native_peer();
    std::vector<std::string> handles;
    for (const auto& [h, s] : (**slot)->sockets) handles.push_back("s:" + h);
    for (const auto& [h, r] : (**slot)->permits) handles.push_back("r:" + h);
    std::sort(handles.begin(), handles.end());
    return handles;
  };

  // Closing a removes its socket and both its permits, leaving b and r3. The second round shows
  // that closing an unknown handle succeeds and changes nothing.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(native_peer::close_socket(a));
    EXPECT_FALSE(socket_a->open);  // a reference held elsewhere sees it closed
    EXPECT_TRUE(socket_b->open);
    EXPECT_TRUE(request_1->live);  // dropped from the table; its socket's flag tells
    std::vector<std::string> left = {"s:" + b, "r:" + r3};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(tables(), left);
  }
  // Closing a permit clears its live flag and drops it, but leaves its socket registered.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(native_peer::close_request(r3));
    EXPECT_FALSE(request_3->live);
    EXPECT_EQ(tables(), std::vector<std::string>{"s:" + b});
  }
}

TEST_F(NativePeerTest, TakeClosesEverythingAndTheLoopEndsWithin200Milliseconds) {
  const auto path = start();
  const auto socket = std::make_shared<native_peer::RegisteredSocket>(records::SocketEndpoints{});
  const auto session = std::make_shared<native_peer::GuiPeerSession>();
  const auto permit = std::make_shared<native_peer::IssuedPermit>("s", socket, session);
  // Fetched before the take, since afterwards the slot is empty and gives null.
  const auto stop = stop_flag();
  {
    auto slot = native_peer::lock_native_peer();
    ASSERT_TRUE(native_peer::socket_table_insert((**slot)->sockets, "s", socket));
    ASSERT_TRUE(native_peer::permit_table_insert((**slot)->permits, "r", permit));
  }
  ASSERT_TRUE(native_peer::take_native_peer());
  EXPECT_TRUE(*stop);
  EXPECT_FALSE(socket->open);
  // The session was handed over only inside the permit, so taking the state must reach it by way
  // of the permit table.
  EXPECT_FALSE(session->active);
  EXPECT_TRUE(eventually([&] { return ended(path); }));
  EXPECT_FALSE(UnixClient(path).connected());
  // A second take with no state left is a success, not an error.
  EXPECT_TRUE(native_peer::take_native_peer());
  EXPECT_EQ(stop_flag(), nullptr);

  // How soon: a loaded machine may hold any one thread back for a while, so the
  // bound must hold in one of a few rounds; a loop that waited longer between its
  // looks at the flag would miss it in all of them.
  bool prompt = false;
  for (int round = 0; round < 3 && !prompt; ++round) {
    const auto next = start();
    ASSERT_TRUE(native_peer::take_native_peer());
    prompt = eventually([&] { return ended(next); }, std::chrono::milliseconds(200));
    // Each round waits for its loop to finish however late it is, because threads are counted by
    // name and a leftover one would spoil the next round.
    ASSERT_TRUE(eventually([&] { return ended(next); }));
  }
  EXPECT_TRUE(prompt);
}

TEST(NativePeerDeathTest, PoisonedStateLockIsRuntimeUnavailable) {
  // The threadsafe style runs the test anew in a child process, so the poisoned lock stays there
  // and cannot reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder runtime_dir;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime_dir.path().c_str());
  // The child exits with 0 only if take, both closes and start each fail as runtime-unavailable
  // and the "vorn" folder is empty, meaning that the refused start left no socket behind.
  EXPECT_EXIT(
      {
        native_peer::poison_native_peer_lock();
        const auto unavailable = [](const runtime::IoResult<void>& result) {
          return !result && runtime::is_runtime_unavailable(result.error());
        };
        const bool all = unavailable(native_peer::take_native_peer()) &&
                         unavailable(native_peer::close_socket("s")) && unavailable(native_peer::close_request("r")) &&
                         unavailable(native_peer::start_native_peer("g", "i", "h")) &&
                         fs::is_empty(runtime_dir.path() / "vorn");
        // Leaves at once: the child's exit is its answer.
        std::_Exit(all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NativePeerTest, ListeningSocketFailureEndsTheLoopAndSetsTheStopFlag) {
  const auto path = start();
  const auto stop = stop_flag();
  // Injected once the loop is up. The failure ends the loop, which removes the socket file and
  // sets the flag that peer handlers watch.
  native_peer::inject_accept_failure(EINVAL);
  EXPECT_TRUE(eventually([&] { return ended(path); }));
  EXPECT_TRUE(*stop);
}

TEST_F(NativePeerTest, PeerThreadThatCannotStartClosesItsConnectionAndEndsTheLoop) {
  native_peer::set_gui_peer_handler(&hold_until_client_leaves);
  // Only peer threads fail to start, so the loop itself comes up and accepts the client before it
  // meets the failure.
  native_peer::fail_thread_starts(native_peer::NativeThread::pair);
  const auto path = start();
  const auto stop = stop_flag();
  const UnixClient client(path);
  // The handler would have sent "+"; an end of file shows that it never ran for this connection.
  EXPECT_EQ(client.first_answer(), "eof");
  EXPECT_TRUE(eventually([&] { return ended(path); }));
  EXPECT_TRUE(*stop);
  EXPECT_EQ(thread_count(kPairComm), 0);
}

TEST_F(NativePeerTest, LoopThreadThatCannotStartLeavesTheStateAndNoSocket) {
  native_peer::fail_thread_starts(native_peer::NativeThread::peer);
  const auto generation = home::new_uuid_text().value();
  const auto failed = native_peer::start_native_peer(generation, "install-1", "/home/of/runtime");
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().os_error(), nullptr);
  // The failed start hands on the system's own error code, unlike the runtime-unavailable given
  // when a state already stands.
  EXPECT_EQ(failed.error().os_error()->code, EAGAIN);
  // The state was put in the slot although its loop never ran, and this is what makes the next
  // start fail.
  EXPECT_NE(stop_flag(), nullptr);
  const auto path = runtime_dir_.path() / "vorn" / ("vorn-native-" + generation);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  // The state stays: no later start in this process succeeds.
  native_peer::fail_thread_starts(std::nullopt);
  const auto again = native_peer::start_native_peer(generation, "install-1", "/home/of/runtime");
  ASSERT_FALSE(again);
  EXPECT_TRUE(runtime::is_runtime_unavailable(again.error()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(NativePeerTest, SecondStartIsRefusedAndTheFirstKeepsServing) {
  native_peer::set_gui_peer_handler(&hold_until_client_leaves);
  const auto first = start();
  const auto first_stop = stop_flag();
  // The second start gets its own generation, so the check below looks for its socket and not the
  // first one's.
  const auto generation = home::new_uuid_text().value();
  const auto second = native_peer::start_native_peer(generation, "install-2", "/other/home");
  ASSERT_FALSE(second);
  EXPECT_TRUE(runtime::is_runtime_unavailable(second.error()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_dir_.path() / "vorn" / ("vorn-native-" + generation))));
  // The same flag, still unset, shows that the refused start neither replaced nor stopped the
  // first state.
  EXPECT_EQ(stop_flag(), first_stop);
  EXPECT_FALSE(*first_stop);
  EXPECT_EQ(UnixClient(first).first_answer(), "+");
}
