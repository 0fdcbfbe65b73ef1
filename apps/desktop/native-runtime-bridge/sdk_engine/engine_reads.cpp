/*
 * Reads or hashes files through handles that the caller already holds. Both public readers share
 * one loop, which reopens the handle, checks the request's limits before each read and passes each
 * piece to a sink; one sink appends to a string, the other feeds a digest. An error from the
 * limits, the read or the sink ends the loop at once, and no partial result is returned.
 */
#include "sdk_engine/engine_reads.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "platform/file_io.hpp"
#include "sdk_engine/digest.hpp"

namespace vorn::sdk_engine {
namespace {

#ifdef VORN_TEST_HOOKS
std::function<void(std::uint64_t)>& read_hook() {
  static std::function<void(std::uint64_t)> hook;
  return hook;
}
#endif

// Feeds `size` bytes of `file` from offset 0 to `sink`, one read of at most 64 KiB at
// a time.
template <class Sink>
IoResult<void> read_through(const protection::ObjectHandle& file, std::uint64_t size, const RequestLimits& limits,
                            Sink sink) {
  const platform::ScopedFd fd = VORN_TRY(protection::reopen(file, O_RDONLY));
  // The block lives on the heap, which keeps 64 KiB off the stack of the calling thread.
  const auto buffer = std::make_unique<std::array<unsigned char, kReadBlock>>();
  std::uint64_t done = 0;
  while (done < size) {
#ifdef VORN_TEST_HOOKS
    if (read_hook()) read_hook()(done);
#endif
    VORN_TRY_VOID(check_limits(limits));
    // The last read is cut to what remains: 150000 bytes are asked for as 65536, 65536 and 18928.
    // A read may also return less than asked, so the offset advances by the count received.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, size - done));
    const std::size_t got = VORN_TRY(runtime::from_os(platform::read_at(fd.get(), {buffer->data(), want}, done)));
    // End of file before `size` bytes means the file is shorter than expected. Without this test
    // `done` would stop growing and the loop would not end.
    if (got == 0) return std::unexpected(runtime::generic_refusal());
    VORN_TRY_VOID(sink(std::span<const unsigned char>(buffer->data(), got)));
    done += got;
  }
  return {};
}

}  // namespace

IoResult<void> check_limits(const RequestLimits& limits) {
  // The flag and the deadline give the same error, so callers cannot tell a cancelled request from
  // a late one. Reaching the deadline exactly already counts as passed.
  if (limits.cancelled.load() || std::chrono::steady_clock::now() >= limits.deadline) {
    return std::unexpected(IoError(runtime::ErrorKind::TimedOut, "native operation unavailable"));
  }
  return {};
}

IoResult<std::string> read_proof_file(const protection::VerifiedFolder& folder, std::string_view name,
                                      std::size_t limit, const RequestLimits& limits) {
  const protection::VerifiedFile* file = VORN_TRY(protection::find_file(folder, name));
  const std::uint64_t size = file->record.size;
  // Tested before the reserve below, so `limit` bounds the memory taken as well as the bytes read.
  if (size == 0 || size > limit) return std::unexpected(runtime::generic_refusal());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  VORN_TRY_VOID(read_through(file->handle, size, limits, [&](std::span<const unsigned char> piece) -> IoResult<void> {
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }));
  return bytes;
}

IoResult<std::string> hash_entry_file(const protection::VerifiedFile& file, std::uint64_t size,
                                      const RequestLimits& limits) {
  Sha256Stream stream;
  VORN_TRY_VOID(read_through(file.handle, size, limits, [&](std::span<const unsigned char> piece) -> IoResult<void> {
    if (!stream.update(piece)) return std::unexpected(runtime::generic_refusal());
    return {};
  }));
  auto digest = stream.finish_hex();
  if (!digest) return std::unexpected(runtime::generic_refusal());
  return std::move(*digest);
}

#ifdef VORN_TEST_HOOKS
void set_read_hook(std::function<void(std::uint64_t offset)> hook) { read_hook() = std::move(hook); }
#endif

}  // namespace vorn::sdk_engine
