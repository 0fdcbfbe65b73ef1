#include "platform/files.hpp"
#include "platform/scoped_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vorn::platform {
namespace {


Result<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string OsError::message() const {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

OsError last_os_error() { return OsError{errno}; }

Result<void, OsError> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(OsError{EEXIST});
  }
  if (errno != ENOENT) return fail(last_os_error());
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) VORN_TRY_VOID(create_private_folders(parent));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(last_os_error());
  }
  // mkdir's mode is masked by the umask; an explicit chmod gives exactly 0700. The
  // folder is ours and new, so a no-follow open cannot be raced into another object
  // that matters, but open it without following links all the same.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  ScopedFd owner(fd);
  if (::fchmod(fd, 0700) != 0) return fail(last_os_error());
  return {};
}

Result<void, OsError> remove_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) return fail(last_os_error());
  return {};
}

Result<std::string, OsError> read_regular_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(last_os_error());
  ScopedFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(OsError{EISDIR});
  if (!S_ISREG(st.st_mode)) return fail(OsError{EINVAL});
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<void, OsError> replace_file_atomically(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view bytes, unsigned mode) {
  // A leftover of the temporary name (our own earlier failed write, or something
  // planted there) is removed, never opened: O_EXCL|O_NOFOLLOW then refuses a link
  // or file that reappears in between instead of writing through it.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error());
  ScopedFd file(fd);
  Result<void, OsError> written;
  if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) written = fail(last_os_error());
  if (written) written = write_all(fd, bytes);
  // Without this flush a crash soon after the rename can leave the target empty: the
  // rename may reach the disk before the data does.
  if (written && ::fsync(fd) != 0) written = fail(last_os_error());
  if (written) written = file.close();
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(last_os_error());
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Flush the folder so the new name is durable. The new file is in place whatever
  // this reports, so a failure here is not the caller's failure to write.
  const int dir = ::open(parent_or_dot(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ScopedFd folder(dir);
    (void)::fsync(dir);
  }
  return {};
}

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::uint64_t, OsError> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, OsError> AppendFile::append(std::string_view bytes) { return write_all(fd_, bytes); }

void AppendFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vorn::platform
