#pragma once

// Walking and copying folder trees through folder handles. Every entry below an
// opened folder is reached relative to that folder's handle and never through a
// link: a link is reported as a link, and opening or copying it is refused, so a
// link swapped in during a walk cannot lead the walk outside its tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

enum class EntryKind { folder, file, link, other };

struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;  // as the folder entry's metadata reports it
  std::uint32_t mode = 0;  // permission bits (07777)
  dev_t device = 0;
  ino_t inode = 0;
};

struct Listing {
  std::vector<std::string> names;     // without "." and ".."
  std::optional<OsError> read_error;  // the listing broke off after `names`
};

// An open folder (a descriptor that names that folder, whatever later happens to
// its path). Closed when the owner goes. A default-made handle holds no folder.
class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  // Opens a folder by path; links in the path are followed (the caller names it).
  static Result<FolderHandle, OsError> open(const std::filesystem::path& folder);

  // Creates the folder and its missing ancestors owner-only (0700), opens it, and
  // narrows a folder that already existed to 0700 too. A folder owned by another
  // user is refused (EPERM), never changed: even where the call could (as root), a
  // folder someone else shares is not ours to close.
  static Result<FolderHandle, OsError> open_private(const std::filesystem::path& folder);

  // Opens a child folder; a child that is a link is refused (ELOOP/ENOTDIR).
  Result<FolderHandle, OsError> open_child(std::string_view name) const;

  // Opens the folder reached from this one through `names`, one level at a time and
  // never through a link, holding at most two descriptors while it goes; no names
  // opens this folder again. A walk keeps names, not open folders, on its stack.
  Result<FolderHandle, OsError> open_descendant(std::span<const std::string> names) const;

  Result<EntryInfo, OsError> info() const;
  // The child's own metadata, links not followed.
  Result<EntryInfo, OsError> child_info(std::string_view name) const;

  Result<Listing, OsError> list() const;

  // Creates a child folder owner-only (0700) or accepts an existing folder there,
  // and opens it.
  Result<FolderHandle, OsError> make_child_folder(std::string_view name) const;

  // Copies the regular file `name` of `source` to `target_name` here, replacing a
  // file of that name; the copy is created owner-only and then given `mode`, so it
  // is never more open than the original while it is written.
  Result<void, OsError> copy_file_from(const FolderHandle& source, std::string_view name,
                                       std::string_view target_name, std::uint32_t mode) const;

  Result<void, OsError> set_mode(std::uint32_t mode) const;

  // Opens the child file `name` for appending, creating it owner-only (0600) when
  // missing; a child that is a link is refused (ELOOP).
  Result<AppendFile, OsError> open_append(std::string_view name) const;

  // Renames the child `from` to `to` within this folder without replacing an entry
  // that holds `to` (EEXIST instead), so nothing already there is lost.
  Result<void, OsError> rename_child(std::string_view from, std::string_view to) const;

  // Removes the child file (or link) `name`; a folder is refused.
  Result<void, OsError> remove_child(std::string_view name) const;

 private:
  explicit FolderHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vorn::platform
