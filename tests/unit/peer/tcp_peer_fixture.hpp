#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "peer/tcp_owner.hpp"

inline auto soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

inline vorn::peer::SocketAddress loopback(std::uint16_t port) {
  return vorn::peer::ipv4_address({127, 0, 0, 1}, port);
}

// A listener child: tcp_peer with its port read back.
struct Listener {
  Listener(const std::string& address, std::uint16_t wanted, bool reuse, bool automatic = false, bool greet = false,
           bool reset = false) {
    std::vector<std::string> args = {address, std::to_string(wanted)};
    if (reuse) args.emplace_back("reuse");
    if (automatic) args.emplace_back("auto");
    if (greet) args.emplace_back("greet");
    if (reset) args.emplace_back("reset");
    child = std::make_unique<ChildProcess>(VORN_TCP_PEER_PATH, args, std::vector<std::string>{},
                                           std::filesystem::path(VORN_ARTIFACT_DIR) / "tcp_peer.stderr", "");
    if (auto line = child->wait_for("listening ")) this->port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
  }
  std::unique_ptr<ChildProcess> child;
  std::uint16_t port = 0;
};

// A client child: tcp_peer connected to 127.0.0.1:port, with its own port read back.
struct Connector {
  explicit Connector(std::uint16_t to) {
    child = std::make_unique<ChildProcess>(VORN_TCP_PEER_PATH, std::vector<std::string>{"connect", std::to_string(to)},
                                           std::vector<std::string>{},
                                           std::filesystem::path(VORN_ARTIFACT_DIR) / "tcp_peer.stderr", "");
    if (auto line = child->wait_for("connected ")) this->port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
  }
  std::unique_ptr<ChildProcess> child;
  std::uint16_t port = 0;
};

// A listening socket of this process at `at`, on a free port when its port is 0.
// With `reuse` (SO_REUSEPORT), others may listen beside it.
struct OwnListener {
  explicit OwnListener(vorn::peer::SocketAddress at, bool reuse = false) : address(at) {
    sockaddr_storage s{};
    socklen_t len = 0;
    if (at.family == vorn::platform::TcpFamily::ipv4) {
      auto& in = reinterpret_cast<sockaddr_in&>(s);
      in.sin_family = AF_INET;
      in.sin_port = htons(at.port);
      std::memcpy(&in.sin_addr, at.address.data(), 4);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(at.port);
      std::memcpy(&in6.sin6_addr, at.address.data(), 16);
      len = sizeof in6;
    }
    fd = ::socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    address.port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    address.port = ntohs(reinterpret_cast<sockaddr_in&>(s).sin_port);  // same offset in both forms
  }
  ~OwnListener() { ::close(fd); }
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;
  // A connection waits to be accepted; a connect completes its handshake before it returns.
  [[nodiscard]] bool pending() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  int fd = -1;
  vorn::peer::SocketAddress address;  // port 0 when it could not listen
};
