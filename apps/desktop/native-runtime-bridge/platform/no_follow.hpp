#pragma once

// Objects opened without following links, and the work done through them.
//
// A path handle (O_PATH on Linux) names one object for good: renaming or replacing
// a path component afterwards cannot redirect it. Walks open one level at a time
// relative to the previous level's handle, so no link anywhere on the way is
// followed. A path handle cannot be read, chmod-ed or asked for attributes; that
// work goes through the handle itself (/proc/self/fd/N), never through a name.
//
// The calls report facts and perform operations; the rules that decide what may be
// opened or changed live with the callers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {

enum class ObjectType : std::uint8_t { regular, directory, symlink, other };

// What the system reports of an open object.
struct ObjectStatus {
  ObjectType type = ObjectType::other;
  std::uint32_t mode = 0;  // permission bits with setuid, setgid and sticky (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t links = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // Nanoseconds since 1970; the birth time is absent where the file system keeps none.
  std::optional<std::uint64_t> created_ns;
  std::uint64_t modified_ns = 0;
};

// A path handle of the root folder "/".
[[nodiscard]] Result<ScopedFd, OsError> open_root_handle();

// A path handle of `name` inside the folder `folder` (a path handle or an open
// folder); a link is opened as the link itself. With `folder_only`, anything but a
// real folder fails (a link with ENOTDIR).
[[nodiscard]] Result<ScopedFd, OsError> open_handle_at(int folder, const std::string& name, bool folder_only);

// A path handle of the absolute `path` resolved in one call that follows no link on
// the way (a link in a folder's place fails with ELOOP); a link at the end is opened
// as the link itself. ENOSYS where the system cannot resolve this way.
[[nodiscard]] Result<ScopedFd, OsError> open_handle_without_links(const std::string& path);

[[nodiscard]] Result<ObjectStatus, OsError> object_status(int fd);

// Opens the object of path handle `fd` for `flags` (O_RDONLY, O_RDWR, ...). Only a
// regular file or a folder is opened; anything else (a FIFO would block a reader, a
// device would act on open) fails with EINVAL before any open. The new descriptor is
// proven to be the same object (device and inode), else ESTALE.
[[nodiscard]] Result<ScopedFd, OsError> reopen_object(int fd, int flags);
// The same where the caller has just read the handle's status as `before`.
[[nodiscard]] Result<ScopedFd, OsError> reopen_object(int fd, int flags, const ObjectStatus& before);

// Creates the folder `name` in `folder` with `mode` (the umask still applies).
[[nodiscard]] Result<void, OsError> make_folder_at(int folder, const std::string& name, std::uint32_t mode);

// Creates the new file `name` in `folder` and opens it for `flags`: an existing
// object of that name, a link included, fails with EEXIST and is never opened.
[[nodiscard]] Result<ScopedFd, OsError> create_file_at(int folder, const std::string& name, int flags,
                                                       std::uint32_t mode);

// Opens the file `name` in `folder` for `flags`, creating it with `mode` when it is
// missing; a link is never followed (ELOOP) and an existing object keeps its mode.
// The open never blocks and never acts on a device: the caller proves the type.
[[nodiscard]] Result<ScopedFd, OsError> open_or_create_file_at(int folder, const std::string& name, int flags,
                                                               std::uint32_t mode);

// Mode and owner of the object of `fd` (a path handle or an open descriptor).
[[nodiscard]] Result<void, OsError> set_object_mode(int fd, std::uint32_t mode);
[[nodiscard]] Result<void, OsError> set_object_owner(int fd, std::uint32_t uid);

// What `name` inside `folder` is now, a link reported as the link itself.
[[nodiscard]] Result<ObjectStatus, OsError> object_status_at(int folder, const std::string& name);

// Renames `from` to `to` inside one folder, replacing what `to` names.
[[nodiscard]] Result<void, OsError> rename_in_folder(int folder, const std::string& from, const std::string& to);

// Gives the file `existing` in `folder` the second name `name` there. An existing
// object of that name, a link included, is never replaced (EEXIST).
[[nodiscard]] Result<void, OsError> link_in_folder(int folder, const std::string& existing, const std::string& name);

// Removes the file `name` from `folder`.
[[nodiscard]] Result<void, OsError> remove_file_at(int folder, const std::string& name);

// The entry names of the open folder `folder` (opened for reading), "." and ".."
// left out, in no particular order.
[[nodiscard]] Result<std::vector<std::string>, OsError> list_folder(int folder);
// The same for a folder's handle (a path handle included), read through the
// folder's own "." entry opened for reading.
[[nodiscard]] Result<std::vector<std::string>, OsError> list_folder_of_handle(int handle);

// The name by which the system reaches the object of `fd` itself.
[[nodiscard]] std::string descriptor_path(int fd);

}  // namespace vorn::platform
