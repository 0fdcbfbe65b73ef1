#pragma once

// Test support for the native peer: its threads as /proc lists them, clients of
// its socket, and waits for a condition with a bound that only a failure reaches.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "temp_folder.hpp"

// The threads of this process whose kernel name is `comm`.
inline int thread_count(const std::string& comm) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto name = read_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == comm) ++count;
  }
  return count;
}

// Polls `condition` until it holds or `bound` passes; the bound is a failure
// limit, never the thing waited for.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One native channel frame holding `body`.
inline std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// A client connection to a Unix socket; closed when it goes.
class UnixClient {
 public:
  explicit UnixClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~UnixClient() { leave(); }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  // What the server sent first: its byte, "eof" or "reset" when it closed, "nothing"
  // when the bound passed in silence.
  [[nodiscard]] std::string first_answer(std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return "nothing";
    char byte = 0;
    const auto n = ::recv(fd_, &byte, 1, 0);
    if (n == 1) return std::string(1, byte);
    // A server that closes with bytes of ours unread resets the connection.
    return n == 0 ? "eof" : errno == ECONNRESET ? "reset" : "error";
  }

  // Writes all of `bytes`; false when the server has gone.
  bool send(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // True while the server neither closed nor sent anything more.
  [[nodiscard]] bool quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};
