#include "platform/pipe_io.hpp"

#include <fcntl.h>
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
  if (buffer.empty()) return PipeTransfer{PipeStatus::transferred, 0};
  return outcome(Direction::read, ::recv(pipe, buffer.data(), buffer.size(), MSG_DONTWAIT));
}

Result<PipeTransfer, OsError> write_pipe(int pipe, std::span<const unsigned char> bytes) {
  return outcome(Direction::write, ::send(pipe, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
}

Result<ScopedFd, OsError> duplicate_pipe_end(int pipe) {
  const int fd = ::fcntl(pipe, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return ScopedFd(fd);
}

}  // namespace vorn::platform
