// A desktop GUI peer for the native peer tests: plays the commands it reads from
// standard input, one a line, against the native peer socket of its first argument,
// and prints one line for each.
//   connect   connects anew: "connected", or "refused ERRNO"
//   send      sends the greeting file of its second argument as one frame: "sent"
//   oversize  sends a header announcing 716,801 bytes and 1,000 of them: "sent"
//   read      waits up to 10 s for the answer: "ack BODY" for a frame, "eof MS" or
//             "reset MS" for a close (MS: milliseconds the wait took; a reset means
//             the server closed with bytes of ours unread), "silent" for nothing

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "control/framing.hpp"
#include "records/device.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::atomic<bool> never{false};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int connect_to(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  ::close(fd);
  return -error;
}

std::string send_frame(int fd, const std::string& body) {
  const auto sent = vorn::control::native_channel_send(
      fd, {reinterpret_cast<const unsigned char*>(body.data()), body.size()}, Clock::now() + 10s, never);
  return sent ? "sent" : "send failed";
}

// The header and as much of the announced body as goes without waiting.
std::string send_oversize(int fd) {
  std::vector<unsigned char> bytes = {0x00, 0x0a, 0xf0, 0x01};  // 716,801
  bytes.resize(4 + 1000, 'o');
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ? "sent"
                                                                                                    : "send failed";
}

std::string read_answer(int fd) {
  const auto start = Clock::now();
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return "silent";
  const auto ms = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  unsigned char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK);
  if (n == 0) return "eof " + ms();
  if (n < 0) return (errno == ECONNRESET ? "reset " : "error ") + ms();
  const auto body = vorn::control::native_channel_receive(fd, vorn::records::kHelloAckFrameLimit, Clock::now() + 10s,
                                                          never);
  return body ? "ack " + std::string(body->view()) : "broken frame";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = -1;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "connect") {
      if (fd >= 0) ::close(fd);
      fd = connect_to(argv[1]);
      say(fd >= 0 ? "connected" : "refused " + std::to_string(-fd));
    } else if (command == "send") {
      say(send_frame(fd, read_file(argv[2])));
    } else if (command == "oversize") {
      say(send_oversize(fd));
    } else if (command == "read") {
      say(read_answer(fd));
    } else {
      say("unknown command");
    }
  }
  return 0;
}
