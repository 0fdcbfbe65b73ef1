#pragma once

// The secret store's file operations, counting the files written and the folders
// flushed and failing the write of a new file with a given text when asked (only of
// the files whose names hold `fail_only` when that is set: a file and its
// temporaries); otherwise the system's.

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/private_files.hpp"

namespace vorn::desktop::session::test {

class CountingOps final : public platform::PrivateFileOps {
 public:
  platform::PrivateResult write_new(const std::filesystem::path& path, std::span<const unsigned char> bytes) override {
    ++writes;
    if (fail_write && (!fail_only || path.filename().string().find(*fail_only) != std::string::npos)) {
      return std::unexpected(*fail_write);
    }
    return real_.write_new(path, bytes);
  }
  platform::PrivateResult replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.replace(from, to);
  }
  platform::PrivateResult sync_folder(const std::filesystem::path& folder) override {
    ++syncs;
    return real_.sync_folder(folder);
  }

  std::atomic<int> writes{0};
  std::atomic<int> syncs{0};
  std::optional<std::string> fail_write;
  std::optional<std::string> fail_only;

 private:
  platform::SystemPrivateFileOps real_;
};

}  // namespace vorn::desktop::session::test
