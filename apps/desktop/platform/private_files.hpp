#pragma once

// Private files and folders: what only the current user may read or change. A
// private folder is 0700 and a private file 0600, neither with ACL entries; what is
// created here is made so through its own descriptor, so a default ACL of the parent
// never widens it. Failures are message texts for the caller; nothing here logs.

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"

namespace vorn::platform {

using PrivateResult = Result<void, std::string>;

// Makes sure `folder` exists. A missing folder is created private, its missing
// parents with ordinary modes; an existing folder (or a link to one) is used
// unchanged.
[[nodiscard]] PrivateResult create_private_directory(const std::filesystem::path& folder);

// Creates `path` new, private, holding exactly `bytes`, flushed to the disk. An
// existing object at `path`, a link included, is refused and left alone. A partly
// written file is left for the caller to remove.
[[nodiscard]] PrivateResult write_private_file(const std::filesystem::path& path,
                                               std::span<const unsigned char> bytes);

// Flushes the entries of `folder`, which must be a real folder (not a link to one).
[[nodiscard]] PrivateResult sync_private_directory(const std::filesystem::path& folder);
// The same for the folder of the open descriptor `folder` (a path handle too), so a
// caller that checked and wrote in a held folder flushes that very folder; `shown`
// names it in the failure texts.
[[nodiscard]] PrivateResult sync_private_directory(int folder, const std::filesystem::path& shown);

// Moves `temporary` over `target`. A target that is a folder or a link is never
// replaced; a missing target is simply created by the move.
[[nodiscard]] PrivateResult replace_private_file(const std::filesystem::path& temporary,
                                                 const std::filesystem::path& target);

// The file operations of the secret store, so that tests can make each one fail.
class PrivateFileOps {
 public:
  virtual ~PrivateFileOps() = default;
  [[nodiscard]] virtual PrivateResult write_new(const std::filesystem::path& path,
                                                std::span<const unsigned char> bytes) = 0;
  [[nodiscard]] virtual PrivateResult replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  [[nodiscard]] virtual PrivateResult sync_folder(const std::filesystem::path& folder) = 0;
};

// The system's operations above; it has no state of its own.
class SystemPrivateFileOps final : public PrivateFileOps {
 public:
  [[nodiscard]] PrivateResult write_new(const std::filesystem::path& path,
                                        std::span<const unsigned char> bytes) override {
    return write_private_file(path, bytes);
  }
  [[nodiscard]] PrivateResult replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return replace_private_file(from, to);
  }
  [[nodiscard]] PrivateResult sync_folder(const std::filesystem::path& folder) override {
    return sync_private_directory(folder);
  }
};

}  // namespace vorn::platform
