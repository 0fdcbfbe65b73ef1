#pragma once

// Whole-file locks between open descriptions of a file. Each open of the file holds
// or asks for its own lock, so a second open in the same process is refused as one
// in another process is; the lock goes when the last descriptor of its open closes,
// or its process dies.

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

// Takes the exclusive lock of the file open as `fd`, or fails at once (EWOULDBLOCK)
// while anyone else holds a lock on it; it never waits.
[[nodiscard]] Result<void, OsError> lock_exclusive_now(int fd);

// Whether a refused lock_exclusive_now was refused because another open of the file
// holds a lock, rather than because the call itself failed.
[[nodiscard]] bool held_by_another(OsError error);

}  // namespace vorn::platform
