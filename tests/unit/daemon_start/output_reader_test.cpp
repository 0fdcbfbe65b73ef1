// The output readers over real pipes: line cutting across reads, decoding and
// trimming, the Warn and Debug lines and the standard-error capture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <thread>

#include "capture_log.hpp"
#include "daemon/child_output.hpp"

namespace {

using namespace vorn::desktop::daemon;
using vorn::platform::ScopedFd;

// Writes the pieces to a pipe (each a write of its own) and closes it, while the
// reader runs on the other end; gives what the reader returned.
vorn::Result<void, std::string> pump(const std::vector<std::string>& pieces, StderrCapture& capture, bool is_stderr) {
  // The capture belongs to the caller, who reads it after the pump has returned; both pipe ends
  // are closed by then.
  std::array<int, 2> ends{};
  EXPECT_EQ(::pipe(ends.data()), 0);
  // Writing on a second thread keeps a full pipe from blocking the test, since the reader drains
  // it meanwhile. Closing the write end gives the reader its end of file; without it the pump
  // would not return.
  std::thread writer([fd = ends[1], pieces] {
    for (const auto& piece : pieces) EXPECT_EQ(::write(fd, piece.data(), piece.size()), ssize_t(piece.size()));
    ::close(fd);
  });
  // ScopedFd takes over the read end and closes it.
  auto outcome = pump_daemon_stderr(ScopedFd(ends[0]), capture, is_stderr);
  writer.join();
  return outcome;
}

TEST(OutputReader, stderr_lines_are_logged_at_warn_and_the_capture_keeps_the_last) {
  // 9 * 1024 is 9216 bytes, later cut into writes of 5000 and 4216 plus the newline, so the reader
  // must join one line from several reads.
  const std::string long_line(9 * 1024, 'y');
  // Each case pairs the writes with the expected lines. In the second, "  sec" and "ond  \n" join
  // across two writes and lose their outer spaces; in the fourth, the end of the pipe completes a
  // line without a newline; in the last, the invalid byte becomes U+FFFD.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
      {{"x\r\n"}, {"x"}},
      {{"first\n", "  sec", "ond  \n"}, {"first", "second"}},
      {{long_line.substr(0, 5000), long_line.substr(5000) + "\n"}, {long_line}},
      {{"no end"}, {"no end"}},
      {{"bad \xff byte\n"}, {"bad \xEF\xBF\xBD byte"}},
  };
  for (const auto& [pieces, lines] : cases) {
    StderrCapture capture;
    CapturedLog log;
    ASSERT_TRUE(pump(pieces, capture, true));
    std::vector<std::string> expected;
    for (const auto& line : lines) expected.push_back("WARN  vorn_desktop_lib::daemon: vornd: " + line);
    EXPECT_EQ(log.lines(), expected) << pieces[0].substr(0, 20);
    // The capture holds the bare text of the last line, without the "vornd: " prefix the log adds.
    EXPECT_EQ(capture.text(), lines.back());
  }
}

TEST(OutputReader, stdout_lines_stay_below_the_written_levels_and_out_of_the_capture) {
  StderrCapture capture;
  CapturedLog log;
  ASSERT_TRUE(pump({"hello\n"}, capture, false));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(capture.text(), "");
}

TEST(OutputReader, the_thread_signals_its_completion_when_the_pipe_ends) {
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe(ends.data()), 0);
  // Shared with the reader thread, so the capture stays alive for as long as either side uses it.
  auto capture = std::make_shared<StderrCapture>();
  auto completion = spawn_pipe_thread(ScopedFd(ends[0]), capture, true);
  ASSERT_EQ(::write(ends[1], "last\n", 5), 5);
  ::close(ends[1]);
  boost::asio::io_context io;
  bool done = false;
  const auto clock = supervision_clock();
  // The lambda refers to locals of the test, which is sound because io.run below returns after the
  // coroutine has ended. The minute bounds the wait if the thread doesn't signal.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    done = co_await completion->wait_for(*clock, std::chrono::minutes(1));
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(capture->text(), "last");
}

}  // namespace
