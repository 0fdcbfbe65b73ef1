/*
 * Opens a path and checks the type on the open descriptor, so the file proven regular is the very
 * one that read_to_end then drains into a SecretBytes.
 */
#include "device/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_io.hpp"

namespace vorn::desktop::device {

namespace sys = vorn::platform;

Result<sys::ScopedFd, sys::OsError> open_regular_file(const std::filesystem::path& path, bool follow_links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  sys::ScopedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::unexpected(sys::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys::last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(sys::OsError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys::OsError{EINVAL});
  return fd;
}

Result<SecretBytes, sys::OsError> read_to_end(const sys::ScopedFd& fd) {
  SecretBytes bytes;
  struct stat st {};
  // The size only saves regrowth: if fstat fails or the file grows, the loop still reads on until
  // a read gives 0 bytes.
  if (::fstat(fd.get(), &st) == 0) bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  unsigned char chunk[16384];
  for (;;) {
    auto n = sys::read_some(fd.get(), chunk);
    if (!n) {
      // The stack buffer still holds bytes of earlier chunks, so it is wiped on the error path
      // too.
      secure_zero(chunk, sizeof chunk);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    bytes.append(std::span<const unsigned char>(chunk, *n));
  }
  secure_zero(chunk, sizeof chunk);
  return bytes;
}

}  // namespace vorn::desktop::device
