/*
 * Walks and copies folder trees by resolving names against open folder descriptors instead of
 * whole paths. A caller opens a starting folder by path, steps down by child name without
 * following links, and lists, inspects, copies, renames or removes entries through the handle it
 * has reached. Each handle owns one descriptor, which a move hands on and the last owner closes.
 * Failures carry the system's error number, and a listing that breaks off also keeps the names
 * read so far.
 */
#include "platform/file_tree.hpp"
#include "platform/scoped_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::platform {
namespace {

// O_DIRECTORY makes opening anything but a folder fail, and O_CLOEXEC keeps the descriptor out of
// programs started later.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;


// Devices, pipes and sockets match no branch and keep the default kind, `other`.
EntryInfo to_info(const struct stat& st) {
  EntryInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::folder;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::file;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::link;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

// Copies from the current offsets until the end of `from`, inside the kernel where possible. Null
// offset pointers make copy_file_range advance the descriptors' own offsets, so a switch to read
// and write goes on exactly where the kernel copy stopped.
Result<void, OsError> copy_bytes(int from, int to) {
  bool plain = false;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = 0;
    if (!plain) {
      n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      // These errors say that this pair of files cannot be copied in the kernel, for example
      // across file systems, not that the copy failed. The switch is made once and holds for the
      // rest of the file.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      n = ::read(from, buffer, sizeof buffer);
      if (n > 0) {
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
          // A write may take fewer bytes than offered, so the rest of the buffer is offered again
          // before the next read.
          const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n) - done);
          if (w < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
          }
          done += static_cast<std::size_t>(w);
        }
      }
    }
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
  }
}

}  // namespace

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<FolderHandle, OsError> FolderHandle::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), kFolderFlags);
  if (fd < 0) return fail(last_os_error());
  return FolderHandle(fd);
}

Result<FolderHandle, OsError> FolderHandle::open_private(const std::filesystem::path& folder) {
  VORN_TRY_VOID(create_private_folders(folder));
  auto opened = open(folder);
  if (!opened) return opened;
  struct stat st {};
  // Owner and mode are read from the open descriptor, so the folder checked is the one that
  // set_mode changes, even if the path is replaced meanwhile.
  if (::fstat(opened->fd_, &st) != 0) return fail(last_os_error());
  if (st.st_uid != ::geteuid()) return fail(OsError{EPERM});
  // Comparing all of 07777 means that a folder at 0750 is narrowed, and so is one at 01700 that
  // differs only in its sticky bit.
  if ((st.st_mode & 07777) != 0700) VORN_TRY_VOID(opened->set_mode(0700));
  return opened;
}

Result<FolderHandle, OsError> FolderHandle::open_child(std::string_view name) const {
  const std::string child(name);
  // O_NOFOLLOW covers only the last part of a path, so `name` must be a single entry name for the
  // rule against links to hold.
  const int fd = ::openat(fd_, child.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) return fail(last_os_error());
  return FolderHandle(fd);
}

Result<FolderHandle, OsError> FolderHandle::open_descendant(std::span<const std::string> names) const {
  // Opening "." gives a descriptor independent of this handle, which the walk can replace and
  // close freely.
  const int fd = ::openat(fd_, ".", kFolderFlags);
  if (fd < 0) return fail(last_os_error());
  FolderHandle at(fd);
  for (const std::string& name : names) {
    auto child = at.open_child(name);
    if (!child) return child;
    // The assignment closes the parent, so no more than the parent and the child are open at once.
    at = std::move(*child);
  }
  return at;
}

Result<EntryInfo, OsError> FolderHandle::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(last_os_error());
  return to_info(st);
}

Result<EntryInfo, OsError> FolderHandle::child_info(std::string_view name) const {
  const std::string child(name);
  struct stat st {};
  if (::fstatat(fd_, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
  return to_info(st);
}

Result<Listing, OsError> FolderHandle::list() const {
  // A second descriptor for the listing: closedir closes it, ours stays open.
  const int dup = ::openat(fd_, ".", kFolderFlags);
  if (dup < 0) return fail(last_os_error());
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    // The error is saved first because close may change errno.
    const OsError error = last_os_error();
    ::close(dup);
    return fail(error);
  }
  Listing listing;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.read_error = last_os_error();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
  ::closedir(dir);
  return listing;
}

Result<FolderHandle, OsError> FolderHandle::make_child_folder(std::string_view name) const {
  const std::string child(name);
  // EEXIST is let through because the entry may be a folder; if it is a file or a link, open_child
  // refuses it.
  if (::mkdirat(fd_, child.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  auto opened = open_child(name);
  if (!opened) return opened;
  // mkdirat's mode passes through the umask; make the new folder exactly 0700.
  VORN_TRY_VOID(opened->set_mode(0700));
  return opened;
}

Result<void, OsError> FolderHandle::copy_file_from(const FolderHandle& source,
                                                   std::string_view name,
                                                   std::string_view target_name,
                                                   std::uint32_t mode) const {
  const std::string from_name(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe; the check for a
  // regular file then refuses it with EINVAL.
  ScopedFd from(::openat(source.fd_, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (from.get() < 0) return fail(last_os_error());
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(OsError{EINVAL});

  const std::string to_name(target_name);
  ScopedFd to(::openat(fd_, to_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (to.get() < 0) return fail(last_os_error());
  // An existing target keeps its old bits until now: narrow them before writing.
  if (::fchmod(to.get(), 0600) != 0) return fail(last_os_error());
  VORN_TRY_VOID(copy_bytes(from.get(), to.get()));
  // The final mode comes only after the bytes are written. The mask drops the set-user, set-group
  // and sticky bits, so 04755 gives 0755.
  if (::fchmod(to.get(), mode & 0777) != 0) return fail(last_os_error());
  // Closing explicitly passes on an error that shows up only at close, which a destructor could
  // not return.
  return to.close();
}

Result<void, OsError> FolderHandle::set_mode(std::uint32_t mode) const {
  if (::fchmod(fd_, mode & 0777) != 0) return fail(last_os_error());
  return {};
}

Result<AppendFile, OsError> FolderHandle::open_append(std::string_view name) const {
  const std::string child(name);
  // O_APPEND puts each write at the current end of the file, even when another writer has extended
  // it.
  const int fd =
      ::openat(fd_, child.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(last_os_error());
  return AppendFile::adopt(fd);
}

Result<void, OsError> FolderHandle::rename_child(std::string_view from, std::string_view to) const {
  const std::string old_name(from);
  const std::string new_name(to);
  if (::renameat2(fd_, old_name.c_str(), fd_, new_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two errors lead to the fallback; others, such as EEXIST for a taken name, go back
  // to the caller.
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
  // A file system without the flag: a hard link cannot replace either.
  if (::linkat(fd_, old_name.c_str(), fd_, new_name.c_str(), 0) != 0) return fail(last_os_error());
  // Both names exist until this succeeds. If it fails, the file is still reachable under both and
  // the error is returned.
  if (::unlinkat(fd_, old_name.c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

Result<void, OsError> FolderHandle::remove_child(std::string_view name) const {
  const std::string child(name);
  // With no AT_REMOVEDIR flag a folder is refused, and a link is removed itself, not its target.
  if (::unlinkat(fd_, child.c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

}  // namespace vorn::platform
