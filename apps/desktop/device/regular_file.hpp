#pragma once

// Reads of the device's files whose bytes may be secret. The open never blocks on a
// FIFO and never acts on a device: the type is proven before any read.

#include <filesystem>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::desktop::device {

// `path` opened for reading when it is a regular file (EISDIR for a folder, EINVAL
// for anything else). Without `follow_links` a link at the end fails (ELOOP).
[[nodiscard]] Result<vorn::platform::ScopedFd, vorn::platform::OsError> open_regular_file(
    const std::filesystem::path& path, bool follow_links);

// What `fd` holds from its position to its end.
[[nodiscard]] Result<SecretBytes, vorn::platform::OsError> read_to_end(const vorn::platform::ScopedFd& fd);

}  // namespace vorn::desktop::device
