/*
 * Makes single non-blocking calls on a socket and sorts their results into a few outcomes. Reads
 * and writes pass their count to outcome(), which looks errno up by direction and returns unlisted
 * codes as errors. A transfer is not retried here: an interrupted one is reported as would_block,
 * so trying again is up to the caller. The probe follows its own path, first poll and then a
 * one-byte peek.
 */
#include "platform/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vorn::platform {
namespace {

enum class Direction : std::uint8_t { read, write };

// The system codes of a pipe end that are outcomes rather than failures.
struct PipeCode {
  Direction direction;
  int code;
  PipeStatus status;
};

// The direction is part of the key because one code can mean two things: ECONNRESET is `closed`
// for a reader and `broken_pipe` for a writer.
constexpr PipeCode kPipeCodes[] = {
    {Direction::read, EAGAIN, PipeStatus::would_block},
    {Direction::read, EWOULDBLOCK, PipeStatus::would_block},
    {Direction::read, EINTR, PipeStatus::would_block},
    {Direction::read, ECONNRESET, PipeStatus::closed},
    {Direction::write, EAGAIN, PipeStatus::would_block},
    {Direction::write, EWOULDBLOCK, PipeStatus::would_block},
    {Direction::write, EINTR, PipeStatus::would_block},
    {Direction::write, EPIPE, PipeStatus::broken_pipe},
    {Direction::write, ECONNRESET, PipeStatus::broken_pipe},
};

// Must directly follow the system call, since a negative count is explained by the errno that call
// left.
Result<PipeTransfer, OsError> outcome(Direction direction, ssize_t count) {
  if (count > 0) return PipeTransfer{PipeStatus::transferred, static_cast<std::size_t>(count)};
  if (count == 0) return PipeTransfer{direction == Direction::read ? PipeStatus::closed : PipeStatus::write_zero, 0};
  const int code = errno;
  for (const PipeCode& row : kPipeCodes) {
    if (row.direction == direction && row.code == code) return PipeTransfer{row.status, 0};
  }
  return std::unexpected(OsError{code});
}

}  // namespace

Result<PipeTransfer, OsError> peek_pipe_read(int pipe, std::span<unsigned char> buffer) {
  // recv with no room would return 0, which outcome() would report as a closed peer.
  if (buffer.empty()) return PipeTransfer{PipeStatus::transferred, 0};
  // No MSG_PEEK is given, so the bytes returned are taken out of the socket.
  return outcome(Direction::read, ::recv(pipe, buffer.data(), buffer.size(), MSG_DONTWAIT));
}

Result<PipeTransfer, OsError> write_pipe(int pipe, std::span<const unsigned char> bytes) {
  // The count may be less than the buffer, and the caller has to send the rest. An empty buffer
  // comes back as write_zero.
  return outcome(Direction::write, ::send(pipe, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
}

Result<void, OsError> probe_pipe_end(int pipe) {
  // A shutdown of the other end's writing side shows only POLLRDHUP; its close
  // also POLLHUP.
  pollfd p{pipe, POLLRDHUP, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return std::unexpected(last_os_error());
  // A peer that has hung up is EPIPE even if bytes it sent earlier are still waiting to be read.
  if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return std::unexpected(OsError{EPIPE});
  unsigned char byte = 0;
  // MSG_PEEK leaves the byte for the next real read; a result of 0 reveals an end of stream that
  // poll did not show.
  const ssize_t peeked = ::recv(pipe, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return {};
  if (peeked == 0) return std::unexpected(OsError{EPIPE});
  const int code = errno;
  if (code == EAGAIN || code == EINTR) return {};  // EWOULDBLOCK is EAGAIN here
  if (code == ECONNRESET) return std::unexpected(OsError{EPIPE});
  return std::unexpected(OsError{code});
}

Result<ScopedFd, OsError> duplicate_pipe_end(int pipe) {
  // Both descriptors share one open socket, so the connection's end stays open until both are
  // closed.
  const int fd = ::fcntl(pipe, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return ScopedFd(fd);
}

}  // namespace vorn::platform
