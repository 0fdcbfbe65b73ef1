#include "platform/xattr.hpp"

#include <sys/xattr.h>

#include <cerrno>

#include "platform/no_follow.hpp"

namespace vorn::platform {
namespace {

bool is_absent(int code) { return code == ENODATA || code == EOPNOTSUPP; }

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
    bytes.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>{std::move(bytes)};
  }
}

Result<void, OsError> remove_xattr(int fd, const std::string& name) {
  if (::removexattr(descriptor_path(fd).c_str(), name.c_str()) != 0 && !is_absent(errno)) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace vorn::platform
