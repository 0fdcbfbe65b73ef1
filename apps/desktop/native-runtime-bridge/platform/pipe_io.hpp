#pragma once

// One attempt to move bytes over an end of the native peer pipe, never waiting.
// The pipe is a Unix stream socket here; the outcomes are the ones the framing
// tells apart, whatever the system's codes for them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {

enum class PipeStatus : std::uint8_t {
  transferred,  // count bytes moved, at least one
  would_block,  // nothing to read or no room to write now
  closed,       // reading: the other end has closed
  broken_pipe,  // writing: the other end has closed or is closing
  write_zero,   // writing: the call accepted no bytes
};

struct PipeTransfer {
  PipeStatus status = PipeStatus::would_block;
  std::size_t count = 0;

  friend bool operator==(const PipeTransfer&, const PipeTransfer&) = default;
};

// Reads what is there, up to the buffer's size (an empty buffer: `transferred`
// with a count of 0 at once). Other system errors are returned.
[[nodiscard]] Result<PipeTransfer, OsError> peek_pipe_read(int pipe, std::span<unsigned char> buffer);

// Writes what fits, up to the whole buffer. A closed peer never raises SIGPIPE.
[[nodiscard]] Result<PipeTransfer, OsError> write_pipe(int pipe, std::span<const unsigned char> bytes);

// Whether the other end is still there, without waiting or taking a byte: a
// closed, shut or reset connection is EPIPE; other failures are the system's.
[[nodiscard]] Result<void, OsError> probe_pipe_end(int pipe);

// A second handle of the same end, not inherited by child processes.
[[nodiscard]] Result<ScopedFd, OsError> duplicate_pipe_end(int pipe);

}  // namespace vorn::platform
