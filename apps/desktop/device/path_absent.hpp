#pragma once

// Whether a file that could not be read is really not there. A missing file means
// "nothing stored yet", so callers may start afresh; a file that is present but
// unreadable must never be taken for missing, or its contents would be replaced.

#include <filesystem>

#include "platform/files.hpp"

namespace vorn::desktop::device {

// True only when `read_error` is not-found, nothing is at `path` (not even a
// dangling link), and the nearest parent that exists is a real folder.
[[nodiscard]] bool path_is_absent(const std::filesystem::path& path, const vorn::platform::OsError& read_error);

}  // namespace vorn::desktop::device
