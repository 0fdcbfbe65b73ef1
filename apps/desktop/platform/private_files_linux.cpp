/*
 * Creates, flushes and replaces files and folders that belong to one user, and returns each
 * failure as a text with the path in it. New objects are first made with a narrow mode and then
 * made owner-only through their open descriptor, not their name. A durable replacement takes three
 * calls in this order: write a new temporary, move it over the target, then flush the folder that
 * holds both.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/scoped_fd.hpp"
#include "protection/owner_only.hpp"
#include "protection/paths.hpp"

namespace vorn::platform {
namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

std::string os_text() { return vorn::platform::last_os_error().message(); }

std::string code_text(const std::error_code& ec) {
  // On Linux both categories carry errno values, so these get the same wording as the other system
  // errors here; a code of another category keeps its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return vorn::platform::OsError{ec.value()}.message();
  }
  return ec.message();
}

// Makes the object of the open descriptor `fd` owner-only, through a handle of its own.
Result<void, std::string> make_owner_only(int fd, protection::ObjectKind kind) {
  // The handle takes over the descriptor it is given, so it gets a duplicate and the caller's `fd`
  // stays open for the writes that follow.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return failure(os_text());
  const protection::ObjectHandle handle(vorn::platform::ScopedFd(copy), kind);
  if (auto done = protection::set_protected_dacl(handle); !done) return failure(runtime::display_text(done.error()));
  return {};
}

}  // namespace

PrivateResult create_private_directory(const std::filesystem::path& folder) {
  const auto cannot = [&](const std::string& why) { return failure("cannot create " + folder.string() + ": " + why); };
  struct stat st {};
  if (folder.has_parent_path() && folder.parent_path() != folder && ::stat(folder.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return cannot(code_text(ec));
    // The result of mkdir decides whose folder this is. Success means this call made it and may
    // tighten it; EEXIST means that something took the name after the stat above, and that object
    // keeps its modes.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      // Only the folder this call made is protected; O_NOFOLLOW keeps a link that
      // replaced it meanwhile from being changed in its place.
      const vorn::platform::ScopedFd fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) return cannot(os_text());
      if (auto done = make_owner_only(fd.get(), protection::ObjectKind::folder); !done) return cannot(done.error());
    } else if (errno != EEXIST) {
      return cannot(os_text());
    }
  }
  std::error_code ec;
  // For a folder that is already there this changes nothing, but it reports an error when the name
  // is held by something other than a folder.
  std::filesystem::create_directories(folder, ec);
  if (ec) return cannot(code_text(ec));
  return {};
}

PrivateResult write_private_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (opened < 0) return failure("cannot create " + path.string() + ": " + os_text());
  vorn::platform::ScopedFd fd(opened);
  // This comes before the first write, so the contents are never in the file while a default ACL
  // of the parent could still widen access to it.
  if (auto done = make_owner_only(fd.get(), protection::ObjectKind::file); !done) {
    return failure("cannot create " + path.string() + ": " + done.error());
  }
  const auto cannot_write = [&](const vorn::platform::OsError& error) {
    return failure("cannot write " + path.string() + ": " + error.message());
  };
  // Like vorn::platform::write_all, but a write that takes nothing ends the loop as a failure.
  std::size_t done = 0;
  // A write may take less than it was offered: if 60 of 100 bytes go out, `done` becomes 60 and
  // the next round offers the last 40. An interrupted write leaves `done` as it is and is tried
  // again.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_write(vorn::platform::last_os_error());
    }
    if (n == 0) return failure("cannot write " + path.string() + ": failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  // The flush needs the open descriptor, so it precedes the close. The close is checked as well,
  // because some file systems report a failed write only there.
  if (auto flushed = vorn::platform::flush_to_disk(fd.get()); !flushed) return cannot_write(flushed.error());
  if (auto closed = fd.close(); !closed) return cannot_write(closed.error());
  return {};
}

PrivateResult sync_private_directory(const std::filesystem::path& folder) {
  // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself; the S_ISDIR check
  // in the overload below then refuses it.
  const int opened = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    return failure("cannot open private directory " + folder.string() + " for synchronization: " + os_text());
  }
  const vorn::platform::ScopedFd fd(opened);
  return sync_private_directory(fd.get(), folder);
}

PrivateResult sync_private_directory(int folder, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return failure("cannot inspect " + shown.string() + ": " + os_text());
  if (!S_ISDIR(st.st_mode)) return failure("cannot synchronize unsafe private directory " + shown.string());
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  const auto cannot = [&](const std::string& why) { return failure("cannot synchronize " + shown.string() + ": " + why); };
  if (copy < 0) return cannot(os_text());
  const protection::ObjectHandle handle(vorn::platform::ScopedFd(copy), protection::ObjectKind::folder);
  // A path handle cannot be flushed, so the same folder is opened again for reading through the
  // handle, without looking its name up a second time.
  auto reopened = protection::reopen(handle, O_RDONLY | O_DIRECTORY);
  if (!reopened) return cannot(runtime::display_text(reopened.error()));
  if (auto flushed = vorn::platform::flush_to_disk(reopened->get()); !flushed) return cannot(flushed.error().message());
  return {};
}

PrivateResult replace_private_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  struct stat st {};
  // lstat looks at the link itself, not at what it points to. A missing target passes; any other
  // error stops the move, since the kind of object there is unknown.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      return failure("cannot replace unsafe private file " + target.string());
    }
  } else if (errno != ENOENT) {
    return failure("cannot inspect private file " + target.string() + ": " + os_text());
  }
  // The rename switches the name in one step, so a reader finds either the old file or the new
  // one, whole. Both paths must be on the same file system.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return failure("cannot replace " + target.string() + ": " + os_text());
  }
  return {};
}

}  // namespace vorn::platform
