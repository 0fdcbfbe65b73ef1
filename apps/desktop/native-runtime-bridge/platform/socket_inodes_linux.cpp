/*
 * Finds a process's sockets by walking its proc descriptor folder and reading each entry's link,
 * whose text carries the socket's inode. process_socket_inodes reuses that walk and drops the
 * descriptor numbers, while descriptor_holds_socket reads a single link. The walk is no snapshot:
 * descriptors opened or closed meanwhile may be missed.
 */
#include "platform/socket_inodes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform {
namespace {

// The socket inode a descriptor link names, if it names one.
std::optional<std::uint64_t> socket_inode_of(const std::string& link) {
  char target[64];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // The longest socket name takes 8 + 20 + 1 = 29 bytes, so a filled buffer holds some other,
  // possibly cut, target.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  const std::string_view text(target, static_cast<std::size_t>(n));
  constexpr std::string_view prefix = "socket:[";
  if (!text.starts_with(prefix) || !text.ends_with(']')) return std::nullopt;
  // "socket:[12345]" has 14 characters; 14 - 8 - 1 leaves the 5 digits.
  const auto digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

std::string descriptor_folder(pid_t pid) { return "/proc/" + std::to_string(pid) + "/fd"; }

}  // namespace

Result<std::vector<SocketDescriptor>, OsError> process_socket_descriptors(pid_t pid) {
  const std::string folder = descriptor_folder(pid);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return fail(last_os_error());
  std::vector<SocketDescriptor> sockets;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells which. It is
    // cleared each time because the readlink calls in between may set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_os_error());
      break;
    }
    if (entry->d_name[0] == '.') continue;
    int fd = -1;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    // A descriptor closed meanwhile is simply no longer held.
    if (const auto inode = socket_inode_of(folder + "/" + entry->d_name)) sockets.push_back({fd, *inode});
  }
  return sockets;
}

Result<std::vector<std::uint64_t>, OsError> process_socket_inodes(pid_t pid) {
  const auto sockets = VORN_TRY(process_socket_descriptors(pid));
  std::vector<std::uint64_t> inodes;
  inodes.reserve(sockets.size());
  // A socket held through two descriptors appears twice.
  for (const auto& socket : sockets) inodes.push_back(socket.inode);
  return inodes;
}

bool descriptor_holds_socket(pid_t pid, int fd, std::uint64_t inode) {
  if (fd < 0) return false;
  // An empty optional equals no inode, so a closed descriptor, an unreadable link and a non-socket
  // all give false.
  return socket_inode_of(descriptor_folder(pid) + "/" + std::to_string(fd)) == inode;
}

}  // namespace vorn::platform
