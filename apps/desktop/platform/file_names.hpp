#pragma once

// Renaming a file without replacing one that holds the new name: the rename fails
// with EEXIST instead, so nothing already there is lost.

#include <filesystem>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

Result<void, OsError> rename_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

}  // namespace vorn::platform
