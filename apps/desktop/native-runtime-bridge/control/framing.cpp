/*
 * Moves length-prefixed frames over a non-blocking pipe descriptor. Sending writes the header and
 * then the body; receiving reads the header, checks the length, and only then makes and fills the
 * body buffer. Each of these steps goes through move_all, which repeats single non-blocking calls
 * until its span is used up. The same deadline and cancel flag go to both steps, so one deadline
 * covers the whole frame. No state is kept between calls, so after a failure part-way nothing here
 * knows where the next frame starts.
 */
#include "control/framing.hpp"

#include <array>
#include <thread>

#include "platform/pipe_io.hpp"

namespace vorn::control {
namespace {

using platform::ErrorKind;
using platform::PipeStatus;
using runtime::IoError;

constexpr auto kPollSleep = std::chrono::milliseconds(2);

IoError unavailable() { return runtime::runtime_unavailable_error(); }
IoError channel_closed() { return IoError(ErrorKind::TimedOut, "native channel closed"); }

// Checked before an attempt that follows no wait, where it means "runtime
// unavailable", and after every would-block, where it ends the wait as "native
// channel closed": a flag or deadline that comes during a wait always reads as the
// latter, however the sleeps fall.
bool stopped(Deadline deadline, const std::atomic<bool>& cancel) {
  return cancel.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline;
}

// Moves every byte of `bytes` with `attempt`, one non-blocking call at a time.
template <class Bytes, class Attempt>
IoResult<void> move_all(Bytes bytes, Deadline deadline, const std::atomic<bool>& cancel, Attempt attempt) {
  // After a would-block the next attempt runs without a check before it, so bytes that became
  // ready during the last sleep are still moved even if the deadline passed meanwhile.
  bool waiting = false;
  while (!bytes.empty()) {
    if (!waiting && stopped(deadline, cancel)) return std::unexpected(unavailable());
    const auto moved = VORN_TRY(runtime::from_os(attempt(bytes)));
    waiting = moved.status == PipeStatus::would_block;
    switch (moved.status) {
      // A call may move only a part: with 10 bytes left and a count of 4, the next attempt gets
      // the last 6.
      case PipeStatus::transferred: bytes = bytes.subspan(moved.count); break;
      case PipeStatus::closed: return std::unexpected(IoError(ErrorKind::UnexpectedEof));
      case PipeStatus::broken_pipe: return std::unexpected(IoError(ErrorKind::BrokenPipe));
      case PipeStatus::write_zero: return std::unexpected(IoError(ErrorKind::WriteZero));
      case PipeStatus::would_block:
        if (stopped(deadline, cancel)) return std::unexpected(channel_closed());
        std::this_thread::sleep_for(kPollSleep);
        break;
    }
  }
  return {};
}

IoResult<void> write_piece(int pipe, std::span<const unsigned char> piece, Deadline deadline,
                           const std::atomic<bool>& cancel) {
  return move_all(piece, deadline, cancel, [pipe](std::span<const unsigned char> rest) {
    return platform::write_pipe(pipe, rest);
  });
}

}  // namespace

IoResult<void> native_channel_send(int pipe, std::span<const unsigned char> body, Deadline deadline,
                                   const std::atomic<bool>& cancel) {
  // Refused before the header is written, so the peer sees no part of a bad frame; the limit also
  // makes the cast to 32 bits lossless.
  if (body.empty() || body.size() > kMaxFrameBody) return std::unexpected(unavailable());
  const auto length = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a body of 258 bytes gives 0, 0, 1, 2.
  const std::array<unsigned char, 4> header = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  VORN_TRY_VOID(write_piece(pipe, header, deadline, cancel));
  return write_piece(pipe, body, deadline, cancel);
}

IoResult<void> native_channel_read_exact(int pipe, std::span<unsigned char> buffer, Deadline deadline,
                                         const std::atomic<bool>& cancel) {
  return move_all(buffer, deadline, cancel, [pipe](std::span<unsigned char> rest) {
    return platform::peek_pipe_read(pipe, rest);
  });
}

IoResult<SecretBytes> native_channel_receive(int pipe, std::size_t max_length, Deadline deadline,
                                             const std::atomic<bool>& cancel) {
  std::array<unsigned char, 4> header{};
  VORN_TRY_VOID(native_channel_read_exact(pipe, header, deadline, cancel));
  // Each byte is widened before the shift; as a plain int, a first byte of 128 or more would be
  // shifted into the sign bit.
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (length == 0 || length > max_length) return std::unexpected(unavailable());
  SecretBytes body;
  body.resize(length);
  VORN_TRY_VOID(native_channel_read_exact(pipe, body.mutable_bytes(), deadline, cancel));
  return body;
}

}  // namespace vorn::control
