#pragma once

// Frames on the native peer pipe: a 4-byte big-endian length, then that many body
// bytes (1 to 1 MiB). Both ends are non-blocking, so every wait happens here, by
// polling with 2 ms sleeps, bounded by the caller's deadline and ended by its
// cancel flag (on the daemon side, the pipe server's stop flag).
//
// Failures:
//   "runtime unavailable" (PermissionDenied): a length out of range, or the flag
//     set or the deadline reached before an attempt;
//   "native channel closed" (TimedOut): the flag set or the deadline reached while
//     the pipe had nothing to give or take;
//   UnexpectedEof: the other end closed before the frame was complete;
//   BrokenPipe: a write to an end that is closed or closing, at once;
//   WriteZero: a write that took no bytes;
//   any other system error as itself.
// A failure part-way leaves the connection unusable: the caller closes it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>

#include "common/secret.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::control {

using runtime::IoResult;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxFrameBody = 1048576;

// Writes one frame; nothing at all when the body is empty or above 1 MiB.
[[nodiscard]] IoResult<void> native_channel_send(int pipe, std::span<const unsigned char> body, Deadline deadline,
                                                 const std::atomic<bool>& cancel);

// Reads one frame of at most `max_length` body bytes. A header announcing 0 or
// more than that fails before the body is read or any buffer is made for it.
[[nodiscard]] IoResult<SecretBytes> native_channel_receive(int pipe, std::size_t max_length, Deadline deadline,
                                                           const std::atomic<bool>& cancel);

// Fills `buffer` completely.
[[nodiscard]] IoResult<void> native_channel_read_exact(int pipe, std::span<unsigned char> buffer, Deadline deadline,
                                                       const std::atomic<bool>& cancel);

}  // namespace vorn::control
