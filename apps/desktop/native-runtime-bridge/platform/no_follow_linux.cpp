/*
 * Performs file and folder work relative to open descriptors, so that later steps act on an object
 * already held instead of looking its path up again. A walk can start at open_root_handle(),
 * descend with open_handle_at(), inspect the result with object_status() and turn it into a usable
 * descriptor with reopen_object(). Descriptors are returned in a ScopedFd, and a failed system
 * call is reported by the errno it left. Reopening and changing mode or owner go through
 * /proc/self/fd, so they need /proc to be mounted.
 */
#include "platform/no_follow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string_view>

namespace vorn::platform {
namespace {

ObjectType type_of(std::uint32_t mode) {
  if (S_ISREG(mode)) return ObjectType::regular;
  if (S_ISDIR(mode)) return ObjectType::directory;
  if (S_ISLNK(mode)) return ObjectType::symlink;
  return ObjectType::other;
}

// Seconds and the nanosecond remainder become one count: 2 s and 5 ns give 2000000005.
std::uint64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// Serves both a name inside a folder and, with an empty name and AT_EMPTY_PATH, the descriptor
// itself. AT_SYMLINK_NOFOLLOW is added in both cases, so a link is described and not its target.
Result<ObjectStatus, OsError> status_of(int folder, const char* name, int flags) {
  struct statx sx {};
  const unsigned want = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_NLINK | STATX_INO | STATX_SIZE |
                        STATX_MTIME | STATX_BTIME;
  if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, want, &sx) != 0) return fail(last_os_error());
  ObjectStatus st;
  // stx_mode holds type and permissions together: 0100644 becomes `regular` here and 0644 after
  // the mask below.
  st.type = type_of(sx.stx_mode);
  st.mode = sx.stx_mode & 07777;
  st.uid = sx.stx_uid;
  st.gid = sx.stx_gid;
  st.links = sx.stx_nlink;
  // statx reports the device in two halves; joined, they form the single number that
  // reopen_object() compares.
  st.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.inode = sx.stx_ino;
  st.size = sx.stx_size;
  // The mask tells which fields were really filled in. Without this test an absent birth time
  // would pass for the start of 1970.
  if ((sx.stx_mask & STATX_BTIME) != 0) st.created_ns = nanoseconds(sx.stx_btime);
  st.modified_ns = nanoseconds(sx.stx_mtime);
  return st;
}

// Takes the result of an open call directly, because any call in between could overwrite the errno
// read here.
Result<ScopedFd, OsError> checked(int fd) {
  if (fd < 0) return fail(last_os_error());
  return ScopedFd(fd);
}

}  // namespace

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<ScopedFd, OsError> open_root_handle() { return checked(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

Result<ScopedFd, OsError> open_handle_at(int folder, const std::string& name, bool folder_only) {
  // O_PATH with O_NOFOLLOW opens a link itself; adding O_DIRECTORY turns that case into a failure.
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder_only ? O_DIRECTORY : 0);
  return checked(::openat(folder, name.c_str(), flags));
}

Result<ScopedFd, OsError> open_handle_without_links(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW governs just the last component; this flag extends the ban on links to the whole
  // path.
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return ScopedFd(static_cast<int>(fd));
    if (errno != EINTR) return fail(last_os_error());
  }
}

// The empty name makes statx report on the descriptor itself, which works for path handles too.
Result<ObjectStatus, OsError> object_status(int fd) { return status_of(fd, "", AT_EMPTY_PATH); }

Result<ObjectStatus, OsError> object_status_at(int folder, const std::string& name) {
  return status_of(folder, name.c_str(), 0);
}

Result<void, OsError> rename_in_folder(int folder, const std::string& from, const std::string& to) {
  if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return fail(last_os_error());
  return {};
}

Result<void, OsError> link_in_folder(int folder, const std::string& existing, const std::string& name) {
  // No AT_SYMLINK_FOLLOW: a link at `existing` would be linked as the link itself.
  if (::linkat(folder, existing.c_str(), folder, name.c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

Result<void, OsError> remove_file_at(int folder, const std::string& name) {
  // Without AT_REMOVEDIR in the flags, a folder is refused.
  if (::unlinkat(folder, name.c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

Result<std::vector<std::string>, OsError> list_folder_of_handle(int handle) {
  // Opening "." gives a readable descriptor with a position of its own, so the listing starts at
  // the beginning and leaves the caller's handle undisturbed.
  const ScopedFd folder = VORN_TRY(checked(::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  // Records as the system returns them: length-prefixed, each name NUL-terminated.
  struct Record {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    // Marks just where the name begins, at byte 19 (8 + 8 + 2 + 1); the name runs on to its NUL
    // within the record's length.
    char name[1];
  };
  // Aligned for the 64-bit fields that are read in place through Record.
  alignas(8) char buffer[32768];
  std::vector<std::string> names;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, folder.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* record = reinterpret_cast<const Record*>(buffer + at);
      // A length of 0 would keep the loop on the same record for good, and one reaching past n
      // would read bytes this call did not return.
      if (record->length <= offsetof(Record, name) || at + record->length > n) return fail(OsError{EBADMSG});
      const char* start = buffer + at + offsetof(Record, name);
      // The search for the NUL stays inside the record: a length of 24 leaves 24 - 19 = 5 bytes to
      // look at.
      const std::string_view name(start, ::strnlen(start, record->length - offsetof(Record, name)));
      if (name != "." && name != "..") names.emplace_back(name);
      at += record->length;
    }
  }
  return names;
}

Result<std::vector<std::string>, OsError> list_folder(int folder) {
  // The stream takes a descriptor of its own, so the caller's stays open.
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(last_os_error());
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Saved before close, which may change errno.
    const OsError error = last_os_error();
    ::close(own);
    return fail(error);
  }
  ::rewinddir(dir);  // the duplicate shares the caller's position
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno before each call is what
    // tells the two apart afterwards.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Read before closedir can overwrite it; 0 means the end of the folder was reached.
  const OsError error{errno};
  ::closedir(dir);
  if (error.code != 0) return fail(error);
  return names;
}

Result<ScopedFd, OsError> reopen_object(int fd, int flags) {
  return reopen_object(fd, flags, VORN_TRY(object_status(fd)));
}

Result<ScopedFd, OsError> reopen_object(int fd, int flags, const ObjectStatus& before) {
  // A handle of a link ends here as well, since its type is `symlink`.
  if (before.type != ObjectType::regular && before.type != ObjectType::directory) return fail(OsError{EINVAL});
  // The magic link resolves to the handle's own object, not to whatever its name
  // names now; O_NONBLOCK and O_NOCTTY are belt and braces for a regular file.
  ScopedFd opened = VORN_TRY(checked(::open(descriptor_path(fd).c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
  // Asked of the new descriptor, so a `before` taken from a different object also ends in ESTALE.
  const ObjectStatus after = VORN_TRY(object_status(opened.get()));
  if (after.device != before.device || after.inode != before.inode) return fail(OsError{ESTALE});
  // The non-blocking flag was only for the open itself.
  // The status flags F_SETFL changes are those of `flags`, as the open set them.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(opened.get(), F_SETFL, flags) != 0) return fail(last_os_error());
  return opened;
}

Result<void, OsError> make_folder_at(int folder, const std::string& name, std::uint32_t mode) {
  if (::mkdirat(folder, name.c_str(), static_cast<mode_t>(mode)) != 0) return fail(last_os_error());
  return {};
}

Result<ScopedFd, OsError> create_file_at(int folder, const std::string& name, int flags, std::uint32_t mode) {
  // O_EXCL makes the existence check and the creation one step, so no other process can slip an
  // object in between.
  return checked(::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode)));
}

Result<ScopedFd, OsError> open_or_create_file_at(int folder, const std::string& name, int flags,
                                                std::uint32_t mode) {
  // Unlike in reopen_object(), O_NONBLOCK stays set on the returned descriptor. The mode counts
  // just for a file created here, and the umask applies to it.
  return checked(::openat(folder, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          static_cast<mode_t>(mode)));
}

Result<void, OsError> set_object_mode(int fd, std::uint32_t mode) {
  // fchmod refuses a path handle; the descriptor's own name reaches the same object.
  if (::chmod(descriptor_path(fd).c_str(), static_cast<mode_t>(mode)) != 0) return fail(last_os_error());
  return {};
}

Result<void, OsError> set_object_owner(int fd, std::uint32_t uid) {
  // A group of -1 leaves the group unchanged.
  if (::chown(descriptor_path(fd).c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace vorn::platform
