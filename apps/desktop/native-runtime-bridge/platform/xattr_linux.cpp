/*
 * Reads and removes extended attributes through an open descriptor. Both readers ask for the
 * length first, then fetch the bytes, and start over if the value grew in between. The folder
 * reader tries the getxattrat call first and falls back to the general reader, which goes through
 * the descriptor's path, when that call fails for a reason other than an absent attribute.
 */
#include "platform/xattr.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>

#include "platform/no_follow.hpp"

namespace vorn::platform {
namespace {

bool is_absent(int code) { return code == ENODATA || code == EOPNOTSUPP; }

#ifndef SYS_getxattrat
// Used where the system headers do not define the number. A kernel without the call answers
// ENOSYS, which sends read_folder_xattr to its fallback.
#define SYS_getxattrat 464
#endif

// The system's getxattrat arguments.
struct XattrArgs {
  // The kernel reads this struct by address and size, so the order and widths of the fields are
  // fixed: 8 + 4 + 4 = 16 bytes, with the buffer's address carried as a 64-bit integer.
  std::uint64_t value = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

// getxattrat of `name` at `folder`'s "."; -1 with errno set on failure.
long folder_attribute(int folder, const std::string& name, std::string* into) {
  XattrArgs args;
  if (into != nullptr) {
    args.value = reinterpret_cast<std::uintptr_t>(into->data());
    args.size = static_cast<std::uint32_t>(into->size());
  }
  // With no buffer the size stays zero, which asks only for the value's length.
  return ::syscall(SYS_getxattrat, folder, ".", AT_SYMLINK_NOFOLLOW, name.c_str(), &args, sizeof args);
}

}  // namespace

Result<std::optional<std::string>, OsError> read_xattr(int fd, const std::string& name) {
  // fgetxattr refuses a path handle; the descriptor's own name reaches the object.
  const std::string path = descriptor_path(fd);
  for (;;) {
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      if (is_absent(errno)) return std::optional<std::string>{};
      return fail(last_os_error());
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // it grew between the two calls
      if (is_absent(errno)) return std::optional<std::string>{};
      return fail(last_os_error());
    }
    // The value may also have shrunk since the first call: with 44 bytes announced and 28 read,
    // the 16 bytes of padding must go.
    bytes.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>{std::move(bytes)};
  }
}

Result<std::optional<std::string>, OsError> read_folder_xattr(int folder, const std::string& name) {
  for (;;) {
    const long size = folder_attribute(folder, name, nullptr);
    if (size < 0) {
      if (is_absent(errno)) return std::optional<std::string>{};
      break;  // an older system, or no search right on the folder: by the descriptor's name
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const long got = folder_attribute(folder, name, &bytes);
    if (got < 0) {
      if (errno == ERANGE) continue;
      if (is_absent(errno)) return std::optional<std::string>{};
      break;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>{std::move(bytes)};
  }
  // Reached only by the breaks above. The error that caused them is dropped, and this call's
  // answer is the one reported.
  return read_xattr(folder, name);
}

Result<void, OsError> remove_xattr(int fd, const std::string& name) {
  if (::removexattr(descriptor_path(fd).c_str(), name.c_str()) != 0 && !is_absent(errno)) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace vorn::platform
