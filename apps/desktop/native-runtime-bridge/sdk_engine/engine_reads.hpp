#pragma once

// Reading the proof files and hashing the engine's files through their held handles,
// in reads of at most 64 KiB. Before each read the request's cancellation flag and
// deadline are checked, so a long hash stops within one read of either.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protection/verified_folder.hpp"
#include "runtime_error/runtime_error.hpp"

#ifdef VORN_TEST_HOOKS
#include <functional>
#endif

namespace vorn::sdk_engine {

using runtime::IoError;
using runtime::IoResult;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kReadBlock = 65536;

// The request's limits: a flag its caller may set at any time, and a monotonic
// deadline.
struct RequestLimits {
  const std::atomic<bool>& cancelled;
  Deadline deadline;
};

// "native operation unavailable" of the timed-out kind once the flag is set or the
// deadline has passed.
[[nodiscard]] IoResult<void> check_limits(const RequestLimits& limits);

// The whole registered file `name` of `folder`, whose recorded size must be 1 to
// `limit` bytes.
[[nodiscard]] IoResult<std::string> read_proof_file(const protection::VerifiedFolder& folder, std::string_view name,
                                                    std::size_t limit, const RequestLimits& limits);

// The SHA-256 (lower-case hexadecimal) of the first `size` bytes of `file`; a file
// that ends before them is refused.
[[nodiscard]] IoResult<std::string> hash_entry_file(const protection::VerifiedFile& file, std::uint64_t size,
                                                    const RequestLimits& limits);

#ifdef VORN_TEST_HOOKS
// Called with the offset before each read is checked and made; tests use it to act
// in the middle of a file. An empty function removes the hook.
void set_read_hook(std::function<void(std::uint64_t offset)> hook);
#endif

}  // namespace vorn::sdk_engine
