#pragma once

// The error of the sync-key commands' native steps: a "sync." code, a fixed
// message and an HTTP-style status. The daemon's own messages never reach it.

#include <cstdint>
#include <string>
#include <utility>

namespace vorn::desktop::native_sync {

struct NativeSyncError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  friend bool operator==(const NativeSyncError&, const NativeSyncError&) = default;
};

// "sync.native_recovery_failed" with `message`, status 500.
[[nodiscard]] inline NativeSyncError recovery_failed_error(std::string message) {
  return {"sync.native_recovery_failed", std::move(message), 500};
}

// The replacement recovery file names the current one, or holds the same code.
[[nodiscard]] inline NativeSyncError recovery_same_file_error() {
  return {"sync.recovery_same_file",
          "the replacement recovery file must be a different file with a different code", 400};
}

}  // namespace vorn::desktop::native_sync
