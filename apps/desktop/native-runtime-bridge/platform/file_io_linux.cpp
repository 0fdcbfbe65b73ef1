/*
 * Wraps the POSIX descriptor calls: a read returns after one successful call, possibly with fewer
 * bytes than asked, while write_all loops until its span is empty.
 */
#include "platform/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorn::platform {

Result<std::size_t, OsError> read_some(int fd, std::span<unsigned char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means no bytes were transferred, so repeating the same call loses nothing.
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<std::size_t, OsError> read_at(int fd, std::span<unsigned char> into, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<void, OsError> write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // After a short write of 3 bytes out of 10, the span holds the last 7. If a later write fails,
    // the earlier bytes stay written.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, OsError> flush_to_disk(int fd) {
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

}  // namespace vorn::platform
