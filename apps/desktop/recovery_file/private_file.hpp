#pragma once

// Owner-only files and folders holding secrets of the signed-in user: the recovery
// file and the automation key files. They are created new, never over an existing
// object, and anything is read from or written through a handle only while its
// owner, access entries, kind and link count still match. Every failure is one
// fixed sentence (it names the recovery file for every caller); nothing is logged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::desktop::recovery_file {

// A result or one of this module's sentences.
template <class T>
using FileResult = Result<T, std::string>;

enum class AcePrincipal : std::uint8_t { current_user, local_system, administrators, other };

// One access entry of an object.
struct AceSummary {
  bool allow = false;
  bool inherited = false;
  bool full_access = false;  // read and write for a file, everything for a folder
  AcePrincipal principal = AcePrincipal::other;

  friend bool operator==(const AceSummary&, const AceSummary&) = default;
};

// What `read_file_acl` reports of an open object.
struct FileAclReport {
  std::vector<AceSummary> aces;
  std::uint32_t link_count = 0;
  bool owner_is_current_user = false;
  bool owner_is_administrators = false;  // for callers that tell it apart; never accepted here
  bool dacl_protected = false;
  bool reparse_point = false;  // a link
  bool directory = false;      // a folder's link count counts its subfolders

  friend bool operator==(const FileAclReport&, const FileAclReport&) = default;
};

// The rule: owned by the current user, protected, no link, one link for a file, and
// exactly the current user's entry at full access (LocalSystem's at full access
// beside it in either order is accepted too), none inherited or denying.
[[nodiscard]] bool is_owner_only(const FileAclReport& report);

// The current user's principal text (the effective uid in decimal).
[[nodiscard]] FileResult<std::string> current_user_sid();

// The report of the object of `fd` (an open descriptor or a path handle).
[[nodiscard]] FileResult<FileAclReport> read_file_acl(int fd);

// `read_file_acl` judged by `is_owner_only`.
[[nodiscard]] FileResult<void> check_file_owner_and_acl(int fd);

// A plain regular file (no folder, link, FIFO, socket or device) that passes
// `check_file_owner_and_acl`.
[[nodiscard]] FileResult<void> check_regular_file_handle(int fd);

// Creates `path` new as an owner-only file (open for reading and writing) or folder
// (open for reading) and checks it. An existing object, a link included, is refused
// and left alone; a new file that fails its check is removed, a folder kept.
[[nodiscard]] FileResult<vorn::platform::ScopedFd> create_private_file(const std::filesystem::path& path, bool folder);
// The same for `name` inside the open folder `parent`.
[[nodiscard]] FileResult<vorn::platform::ScopedFd> create_private_file_at(int parent, const std::string& name,
                                                                    bool folder);

// Opens an existing real folder (not a link to one) for reading.
[[nodiscard]] FileResult<vorn::platform::ScopedFd> open_private_folder(const std::filesystem::path& path);

// Appends to `into` what `fd` holds from its position to its end, never more than
// `limit` bytes, and answers how many it read. Callers pass one byte more than they
// accept, so an oversized file shows without reading the rest of it.
[[nodiscard]] Result<std::size_t, vorn::platform::OsError> read_to_end_limited(int fd, SecretBytes& into,
                                                                          std::size_t limit);

}  // namespace vorn::desktop::recovery_file
