#include "platform/socket_inodes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::platform {

Result<std::vector<std::uint64_t>, OsError> process_socket_inodes(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return fail(last_os_error());
  std::vector<std::uint64_t> inodes;
  constexpr std::string_view prefix = "socket:[";
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_os_error());
      break;
    }
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const auto link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // A descriptor closed meanwhile is simply no longer held.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with(prefix) || !text.ends_with(']')) continue;
    const auto digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && end == digits.data() + digits.size()) inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace vorn::platform
