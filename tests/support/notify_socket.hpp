#pragma once

// What a service-run test needs around the daemon: the datagram socket that
// NOTIFY_SOCKET names for it (standing for the service manager), and a test folder
// handed to another user, the service's account.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

inline constexpr std::uint32_t kNobody = 65534;

// A Unix socket of `type` bound at `path`, which every user may connect to; -1
// when that fails.
inline int bind_open_socket(const std::filesystem::path& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::chmod(path.c_str(), 0666) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// The datagram socket that NOTIFY_SOCKET names for the daemons.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)), fd_(bind_open_socket(path_, SOCK_DGRAM)) {}
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] bool bound() const { return fd_ >= 0; }
  [[nodiscard]] std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }

  // The next datagram; nothing when none comes within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// `top` and everything below it owned by `uid`.
inline void give_to(const std::filesystem::path& top, std::uint32_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}
