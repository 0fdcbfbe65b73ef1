#pragma once

#include <chrono>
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
