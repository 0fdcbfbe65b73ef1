#pragma once

// Reads, writes and flushes on an open descriptor. Interrupted calls are resumed;
// every other failure is the system's error.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

// At most `into.size()` bytes; 0 at the end of the file.
[[nodiscard]] Result<std::size_t, OsError> read_some(int fd, std::span<unsigned char> into);

// At most `into.size()` bytes from `offset`, the file position left alone; 0 at the end.
[[nodiscard]] Result<std::size_t, OsError> read_at(int fd, std::span<unsigned char> into, std::uint64_t offset);

// Every byte of `bytes`, in as many writes as it takes.
[[nodiscard]] Result<void, OsError> write_all(int fd, std::span<const unsigned char> bytes);

// Flushes the file's data and metadata (or a folder's entries) to the disk.
[[nodiscard]] Result<void, OsError> flush_to_disk(int fd);

}  // namespace vorn::platform
