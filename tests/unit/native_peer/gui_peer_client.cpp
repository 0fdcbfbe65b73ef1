// A desktop GUI peer for the native peer tests: plays the commands it reads from
// standard input, one a line, against the native peer socket of its first argument,
// and prints one line for each.
//   connect   connects anew: "connected", or "refused ERRNO"
//   send      sends the greeting file of its second argument as one frame: "sent"
//   oversize  sends a header announcing 716,801 bytes and 1,000 of them: "sent"
//   read      waits up to 45 s for the answer: "ack BODY" for a frame, "eof MS" or
//             "reset MS" for a close (MS: milliseconds the wait took; a reset means
//             the server closed with bytes of ours unread), "silent" for nothing
//   tcp PORT [HOST]
//             opens a TCP connection to the daemon at HOST (127.0.0.1) and PORT:
//             "tcp INDEX LOCAL_PORT"
//   permit INDEX LENGTH SHA256 [PATH]
//             asks for a permit to POST a body of LENGTH bytes with that digest to
//             PATH (/v1/licence/session) on connection INDEX, and reads the answer
//             as read does, "permit PERMIT" for a PermitAck
//   ask INDEX LENGTH SHA256 [PATH]
//             sends the same request without reading an answer: "asked"
//   request JSON
//             sends JSON as a permit request and reads the answer the same way
//   hold INDEX
//             hands connection INDEX to a child process that keeps it open, and
//             exits: "held PID"
//   post INDEX PERMIT BODY [PATH]
//             sends POST PATH with BODY and the permit on connection INDEX: "status
//             CODE BODY"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "control/framing.hpp"
#include "records/admission.hpp"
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

std::string read_answer(int fd, std::size_t limit = vorn::records::kHelloAckFrameLimit) {
  const auto start = Clock::now();
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 45000) <= 0) return "silent";
  const auto ms = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  unsigned char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK);
  if (n == 0) return "eof " + ms();
  if (n < 0) return (errno == ECONNRESET ? "reset " : "error ") + ms();
  const auto body = vorn::control::native_channel_receive(fd, limit, Clock::now() + 10s, never);
  return body ? "ack " + std::string(body->view()) : "broken frame";
}

constexpr const char* kSessionPath = "/v1/licence/session";

std::vector<int> connections;

vorn::records::Endpoint endpoint_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return {text, ntohs(a.sin6_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

vorn::records::SocketEndpoints ends_of(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  length = sizeof remote;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
  return {endpoint_of(local), endpoint_of(remote)};
}

std::string open_tcp(std::istringstream& in) {
  unsigned port = 0;
  std::string host = "127.0.0.1";
  in >> port >> host;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (host == "::1") {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    length = sizeof a;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return "tcp refused " + std::to_string(errno);
  }
  connections.push_back(fd);
  return "tcp " + std::to_string(connections.size() - 1) + " " + std::to_string(ends_of(fd).local.port);
}

// The answer to a permit request: "permit PERMIT", or what read says.
std::string read_permit(int fd) {
  const std::string answer = read_answer(fd, vorn::records::kPermitAckReadLimit);
  if (!answer.starts_with("ack ")) return answer;
  const auto ack = vorn::records::PermitAck::from_json(answer.substr(4));
  return ack ? "permit " + ack->permit : answer;
}

std::string ask_permit(int fd, std::istringstream& in, bool read) {
  std::size_t index = 0;
  std::uint64_t length = 0;
  std::string sha;
  std::string path = kSessionPath;
  in >> index >> length >> sha >> path;
  if (index >= connections.size()) return "no connection";
  const vorn::records::PermitRequest request{"POST", path, sha, length, ends_of(connections[index])};
  const std::string sent = send_frame(fd, request.to_json());
  if (sent != "sent") return sent;
  return read ? read_permit(fd) : "asked";
}

std::string post(std::istringstream& in) {
  std::size_t index = 0;
  std::string permit;
  std::string body;
  std::string path = kSessionPath;
  in >> index >> permit >> body >> path;
  if (index >= connections.size()) return "no connection";
  const int fd = connections[index];
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "x-vorn-native-permit: " + permit + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "send failed";
  }
  // One reply with a declared length, read to its end.
  std::string raw;
  char chunk[4096];
  for (;;) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto at = raw.find("Content-Length: ");
      const std::size_t declared = at == std::string::npos ? 0 : std::stoul(raw.substr(at + 16));
      if (raw.size() >= head_end + 4 + declared) {
        return "status " + raw.substr(9, 3) + " " + raw.substr(head_end + 4, declared);
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 45000) <= 0) return "no reply";
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "closed";
    raw.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = -1;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "tcp") {
      say(open_tcp(in));
    } else if (command == "permit") {
      say(ask_permit(fd, in, true));
    } else if (command == "ask") {
      say(ask_permit(fd, in, false));
    } else if (command == "request") {
      const std::string sent = send_frame(fd, line.substr(8));
      say(sent == "sent" ? read_permit(fd) : sent);
    } else if (command == "post") {
      say(post(in));
    } else if (command == "hold") {
      std::size_t index = 0;
      in >> index;
      if (index >= connections.size()) return 1;
      const pid_t holder = ::fork();
      if (holder == 0) {
        // Only the connection stays open: the native peer connection and the
        // standard streams go.
        for (int other = 0; other < 1024; ++other) {
          if (other != connections[index]) ::close(other);
        }
        for (;;) ::pause();
      }
      say("held " + std::to_string(holder));
      return 0;
    } else if (command == "connect") {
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
