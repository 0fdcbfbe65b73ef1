// The other end of a native channel for the framing tests: connects to the Unix
// socket named by its first argument and plays the role its second names.
//   echo    receives one frame of up to 1 MiB and sends it back
//   pieces  writes one 1000-byte frame in five pieces, 30 ms apart
//   half    writes a header announcing 100 bytes and 50 of them, then leaves
//   close   leaves at once
// It prints "connected" once connected, and "done" when its role is played.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "control/framing.hpp"

namespace {

using namespace std::chrono_literals;

void write_all(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view role = argv[2];
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 4;
  std::puts("connected");
  std::fflush(stdout);

  const std::atomic<bool> cancel{false};
  if (role == "echo") {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto body = vorn::control::native_channel_receive(fd, vorn::control::kMaxFrameBody, deadline, cancel);
    if (!body) return 5;
    if (!vorn::control::native_channel_send(fd, body->bytes(), deadline, cancel)) return 6;
  } else if (role == "pieces") {
    std::vector<unsigned char> frame = {0, 0, 0x03, 0xe8};
    for (int i = 0; i < 1000; ++i) frame.push_back(static_cast<unsigned char>(i));
    for (const auto& [from, to] : {std::pair{0, 2}, std::pair{2, 4}, std::pair{4, 300}, std::pair{300, 301},
                                  std::pair{301, 1004}}) {
      write_all(fd, std::vector<unsigned char>(frame.begin() + from, frame.begin() + to));
      std::this_thread::sleep_for(30ms);
    }
  } else if (role == "half") {
    std::vector<unsigned char> frame = {0, 0, 0, 100};
    frame.resize(4 + 50, 'h');
    write_all(fd, frame);
  } else if (role != "close") {
    return 2;
  }
  std::puts("done");
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
