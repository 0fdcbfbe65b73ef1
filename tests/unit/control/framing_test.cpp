/*
 * Sends and receives length-prefixed frames over Unix stream sockets and checks both the bytes
 * that arrive and the error each failure gives. A frame is a four-byte big-endian length followed
 * by the body. One group of tests holds both ends of a socket pair in this process, which suits
 * limits, deadlines and cancellation; the other accepts a connection from a separate peer program
 * that plays a named role. Failures pass through one shared check, with received values first
 * stripped so that sends and receives look alike to it. Refusals are expected as PermissionDenied,
 * ended waits as TimedOut, and a departed peer as UnexpectedEof or BrokenPipe.
 */
#include "control/framing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "platform/scoped_fd.hpp"
#include "temp_folder.hpp"

namespace vorn::control {
namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using std::chrono::steady_clock;

namespace fs = std::filesystem;

// The product i * 7 repeats every 256 bytes, so the shifted term adds one more for each 8192
// bytes: byte 0 is 0 and byte 8192 is 1. A block lost, repeated or swapped at such a boundary
// therefore shows up in the comparison.
std::vector<unsigned char> pattern(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 13));
  return bytes;
}

// Reads the flags first and adds to them, since F_SETFL replaces the whole set.
void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Bytes waiting on `fd`, taken without waiting.
std::size_t pending(int fd) {
  // One recv takes up to 1 MiB and removes it from the queue, so a second call counts only what
  // came later. An empty queue gives -1 and counts as 0.
  std::vector<unsigned char> buffer(1 << 20);
  const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// A null text leaves the message unchecked. The ASSERT lines return from this helper alone; the
// calling test carries on after a failure here.
void expect_failure(const IoResult<void>& result, ErrorKind kind, const char* text) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind);
  if (text != nullptr) {
    ASSERT_NE(result.error().message(), nullptr);
    EXPECT_EQ(*result.error().message(), text);
  }
}

// Drops the received value and keeps the error, so a receive fits expect_failure, which takes a
// result without a value.
template <class T>
IoResult<void> status(const IoResult<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// A loaded machine may stall any thread for a while, so how soon a wait ends is
// shown by one run of three; each run checks its own outcome in full.
template <class Run>
bool within_once_of_three(std::chrono::nanoseconds bound, Run run) {
  // Stops at the first run within the bound. Expectations that fail inside a slow run still fail
  // the test, because only the time is forgiven.
  for (int i = 0; i < 3; ++i) {
    if (run() < bound) return true;
  }
  return false;
}

// Returns once thread `tid` of this process sleeps in clock_nanosleep or nanosleep:
// the framing sleeps only between attempts that would block.
void wait_until_sleeping(pid_t tid) {
  // For a blocked thread this file begins with the number of the system call it waits in. On
  // x86-64, 230 is clock_nanosleep and 35 is nanosleep; the blank after the number keeps 35 from
  // matching 350.
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    const std::string call = read_text(file);
    if (call.starts_with("230 ") || call.starts_with("35 ")) return;
    std::this_thread::yield();
  }
}

// Counts SIGPIPE instead of dying of it, so a raised one shows as a number.
std::atomic<int> sigpipes{0};
// Runs as a signal handler, so it does no more than one atomic addition.
void count_sigpipe(int) { sigpipes.fetch_add(1); }

// Tests pass clear, which stays false, where cancellation should play no part, and cancel where
// they set the flag themselves.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = platform::ScopedFd(ends[0]);
    theirs = platform::ScopedFd(ends[1]);
    // With both ends non-blocking, a full or empty socket answers at once instead of holding the
    // thread in the kernel.
    set_non_blocking(ours.get());
    set_non_blocking(theirs.get());
  }

  platform::ScopedFd ours, theirs;
  std::atomic<bool> cancel{false};
  std::atomic<bool> clear{false};
};

TEST_F(Channel, a_body_at_the_send_limit_crosses_whole) {
  const auto body = pattern(kMaxFrameBody);
  // The sender has its own thread because a body this large may not fit the socket's buffer; the
  // send can then finish only while the other end is being drained.
  std::thread sender([&] { EXPECT_TRUE(native_channel_send(theirs.get(), body, steady_clock::now() + 10s, clear)); });
  const auto received = native_channel_receive(ours.get(), kMaxFrameBody, steady_clock::now() + 10s, clear);
  // Joined before the ASSERT: returning from the test with the thread still joinable would
  // terminate the program.
  sender.join();
  ASSERT_TRUE(received);
  EXPECT_TRUE(std::ranges::equal(received->bytes(), body));
}

TEST_F(Channel, bodies_out_of_range_are_refused_unsent) {
  for (const std::size_t size : {std::size_t{0}, kMaxFrameBody + 1}) {
    expect_failure(native_channel_send(theirs.get(), pattern(size), steady_clock::now() + 1s, clear),
                   ErrorKind::PermissionDenied, "runtime unavailable");
    // Zero bytes pending shows that not even the header of a refused body was written.
    EXPECT_EQ(pending(ours.get()), 0u) << size;
  }
}

TEST_F(Channel, a_header_out_of_range_leaves_the_body_unread) {
  constexpr std::size_t kHelloMaximum = 716800;
  // The second length is one above the maximum passed to the receive: 716801 is sent as the bytes
  // 00 0a f0 01.
  for (const std::uint32_t announced : {0u, 716801u}) {
    const unsigned char frame[] = {static_cast<unsigned char>(announced >> 24), static_cast<unsigned char>(announced >> 16),
                                   static_cast<unsigned char>(announced >> 8), static_cast<unsigned char>(announced),
                                   'b', 'o', 'd', 'y'};
    ASSERT_EQ(::send(theirs.get(), frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
    expect_failure(status(native_channel_receive(ours.get(), kHelloMaximum, steady_clock::now() + 1s, clear)),
                   ErrorKind::PermissionDenied, "runtime unavailable");
    // Eight bytes were sent and four remain, so the receive took the header and stopped. Reading
    // them here also empties the socket for the next length.
    EXPECT_EQ(pending(ours.get()), 4u) << announced;
  }
}

TEST_F(Channel, a_silent_peer_ends_the_wait_at_the_deadline) {
  EXPECT_TRUE(within_once_of_three(100ms, [&] {
    const auto deadline = steady_clock::now() + 1s;
    expect_failure(status(native_channel_receive(ours.get(), 16, deadline, clear)), ErrorKind::TimedOut,
                   "native channel closed");
    // The wait must not end early either; the value returned next is how far it overran.
    EXPECT_GE(steady_clock::now(), deadline);
    return steady_clock::now() - deadline;
  }));
  // A peer that reads nothing: the send waits for room until the deadline.
  EXPECT_TRUE(within_once_of_three(100ms, [&] {
    // Nobody reads the other end, so whatever one run managed to write stays queued and a repeated
    // run finds no more room than the last.
    const auto deadline = steady_clock::now() + 1s;
    expect_failure(native_channel_send(ours.get(), pattern(kMaxFrameBody), deadline, clear), ErrorKind::TimedOut,
                   "native channel closed");
    return steady_clock::now() - deadline;
  }));
}

TEST_F(Channel, the_flag_set_during_a_wait_ends_it) {
  // Taken on the test's own thread, where the receive will run; inside the setter it would name
  // the setter.
  const pid_t receiver = ::gettid();
  EXPECT_TRUE(within_once_of_three(100ms, [&] {
    // A repeated run would otherwise start with the flag left set by the one before and be refused
    // at once.
    cancel = false;
    steady_clock::time_point set_at;
    std::thread setter([&] {
      wait_until_sleeping(receiver);
      set_at = steady_clock::now();
      cancel = true;
    });
    // The deadline lies 20 s away, so an end within 100 ms can only come from the flag. Kind and
    // text are the same as for a passed deadline.
    expect_failure(status(native_channel_receive(ours.get(), 16, steady_clock::now() + 20s, cancel)),
                   ErrorKind::TimedOut, "native channel closed");
    const auto ended = steady_clock::now();
    // The end time is taken before the join, so the join does not count, and set_at is read after
    // it, when the setter can no longer be writing.
    setter.join();
    return ended - set_at;
  }));
}

TEST_F(Channel, a_flag_or_deadline_before_the_call_refuses_it) {
  cancel = true;
  // Even with a frame waiting and room to write.
  const unsigned char frame[] = {0, 0, 0, 1, 'x'};
  ASSERT_EQ(::send(theirs.get(), frame, sizeof frame, 0), 5);
  expect_failure(status(native_channel_receive(ours.get(), 16, steady_clock::now() + 1s, cancel)),
                 ErrorKind::PermissionDenied, "runtime unavailable");
  expect_failure(native_channel_send(ours.get(), pattern(1), steady_clock::now() + 1s, cancel),
                 ErrorKind::PermissionDenied, "runtime unavailable");
  // All five bytes, four of header and one of body, are still queued, and nothing reached the
  // other end: both calls were refused before touching the socket.
  EXPECT_EQ(pending(ours.get()), 5u);
  EXPECT_EQ(pending(theirs.get()), 0u);

  cancel = false;
  // A deadline of now has already been reached when the call looks at it. The result is a refusal,
  // not the TimedOut of a wait that ran out.
  expect_failure(native_channel_send(ours.get(), pattern(1), steady_clock::now(), cancel), ErrorKind::PermissionDenied,
                 "runtime unavailable");
  expect_failure(status(native_channel_receive(ours.get(), 16, steady_clock::now(), cancel)),
                 ErrorKind::PermissionDenied, "runtime unavailable");
}

TEST(ChannelPipe, a_write_to_a_closed_peer_is_a_broken_pipe_at_once_without_sigpipe) {
  // The handler belongs to the whole process, so the previous one is kept and put back at the end.
  struct sigaction counting {}, previous{};
  counting.sa_handler = count_sigpipe;
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
  sigpipes = 0;
  const std::atomic<bool> clear{false};
  EXPECT_TRUE(within_once_of_three(100ms, [&] {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    const platform::ScopedFd ours(ends[0]);
    ::close(ends[1]);
    const auto start = steady_clock::now();
    // The deadline is 10 s away while the bound is 100 ms, so the error must come from the closed
    // peer and not from waiting.
    expect_failure(native_channel_send(ours.get(), pattern(64), start + 10s, clear), ErrorKind::BrokenPipe, nullptr);
    return steady_clock::now() - start;
  }));
  EXPECT_EQ(sigpipes.load(), 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(Channel, a_peer_leaving_with_our_bytes_unread_is_an_end_not_a_failure) {
  // The kernel reports a reset to us when the peer goes with data it never read.
  ASSERT_TRUE(native_channel_send(ours.get(), pattern(64), steady_clock::now() + 1s, clear));
  // Announces nine bytes and brings one, so the receive has to go on reading after the peer has
  // left.
  const unsigned char half[] = {0, 0, 0, 9, 'x'};
  ASSERT_EQ(::send(theirs.get(), half, sizeof half, 0), 5);
  // Assigning an empty descriptor closes this end while the 68 bytes sent to it, four of header
  // and 64 of body, are still unread.
  theirs = platform::ScopedFd();
  expect_failure(status(native_channel_receive(ours.get(), 16, steady_clock::now() + 1s, clear)),
                 ErrorKind::UnexpectedEof, nullptr);
  expect_failure(native_channel_send(ours.get(), pattern(1), steady_clock::now() + 1s, clear), ErrorKind::BrokenPipe,
                 nullptr);
}

// A listening socket in a folder of the test's, and the peer program connected to it.
class ChannelBetweenProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (folder_.path() / "channel").string();
    listener_ = platform::ScopedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size minus one bytes are copied, so the path keeps its
    // terminating zero.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening begins before any peer is started, so the peer's connect finds a socket to join.
    ASSERT_EQ(::listen(listener_.get(), 1), 0);
  }

  // Starts the peer in `role` and accepts its connection, non-blocking.
  std::unique_ptr<ChildProcess> start(const std::string& role) {
    auto child = std::make_unique<ChildProcess>(VORN_CHANNEL_PEER_PATH, std::vector<std::string>{path_, role},
                                                std::vector<std::string>{},
                                                fs::path(VORN_ARTIFACT_DIR) / ("channel-peer-" + role + ".stderr"), "");
    pollfd ready{listener_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 20000), 1);
    // An accepted socket does not inherit O_NONBLOCK from its listener on Linux, so the flag is
    // asked for here.
    peer = platform::ScopedFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    EXPECT_TRUE(peer.valid());
    EXPECT_TRUE(child->wait_for("connected"));
    return child;
  }

  TempFolder folder_;
  std::string path_;
  platform::ScopedFd listener_;
  platform::ScopedFd peer;
  std::atomic<bool> clear{false};
};

TEST_F(ChannelBetweenProcesses, a_full_frame_goes_there_and_back) {
  const auto child = start("echo");
  const auto body = pattern(kMaxFrameBody);
  // The whole frame can be sent before anything is read back because the echo role receives it
  // completely before it answers.
  ASSERT_TRUE(native_channel_send(peer.get(), body, steady_clock::now() + 20s, clear));
  const auto echoed = native_channel_receive(peer.get(), kMaxFrameBody, steady_clock::now() + 20s, clear);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(std::ranges::equal(echoed->bytes(), body));
  // The peer exits with 5 or 6 when its own receive or send fails, so 0 vouches for its side too.
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST_F(ChannelBetweenProcesses, a_frame_in_pieces_arrives_whole) {
  const auto child = start("pieces");
  // The peer cuts its 1004 bytes at 2, 4, 300 and 301, so the header itself arrives in halves and
  // one piece is a single byte. The body of 1000 just meets the maximum.
  const auto received = native_channel_receive(peer.get(), 1000, steady_clock::now() + 10s, clear);
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 1000u);
  for (std::size_t i = 0; i < received->size(); ++i) ASSERT_EQ(received->data()[i], static_cast<unsigned char>(i));
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST_F(ChannelBetweenProcesses, a_peer_leaving_mid_frame_is_an_unexpected_end) {
  const auto child = start("half");
  const auto start_time = steady_clock::now();
  expect_failure(status(native_channel_receive(peer.get(), 1000, start_time + 10s, clear)), ErrorKind::UnexpectedEof,
                 nullptr);
  // Far less than the 10 s deadline, so it was the end of the stream that ended the wait.
  EXPECT_LT(steady_clock::now() - start_time, 5s);
}

TEST_F(ChannelBetweenProcesses, a_write_to_a_peer_that_left_is_a_broken_pipe) {
  const auto child = start("close");
  // Once the process has exited its socket is closed; a write made earlier could still have been
  // accepted into the buffer.
  ASSERT_EQ(child->wait_exit(), 0);
  expect_failure(native_channel_send(peer.get(), pattern(16), steady_clock::now() + 10s, clear), ErrorKind::BrokenPipe,
                 nullptr);
}

}  // namespace
}  // namespace vorn::control
