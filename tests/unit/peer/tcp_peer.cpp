// A peer with a TCP listener for the owner tests. Usage:
//   tcp_peer <IPv4 address> <port or 0> [reuse] [auto] [greet] [reset]
// Prints "listening <port>". SIGUSR1 accepts one pending connection and prints
// "accepted"; SIGUSR2 closes the accepted connections and prints "closed". With
// "auto", every connection is accepted 100 ms after it arrives; with "greet", each
// accepted connection is sent "hello\n"; with "reset", SIGUSR2 resets the
// connections instead of closing them in order.
//   tcp_peer connect <port>
// Connects to 127.0.0.1:<port> and prints "connected <its own port>"; SIGUSR2
// closes the connection and prints "closed".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

sigset_t block_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int connect_and_hold(std::uint16_t port) {
  const sigset_t signals = block_signals();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    return 1;
  }
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  std::printf("connected %u\n", ntohs(me.sin_port));
  std::fflush(stdout);
  for (int sig = 0; sigwait(&signals, &sig) == 0;) {
    if (sig != SIGUSR2) continue;
    ::close(fd);
    std::printf("closed\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string_view(argv[1]) == "connect") return connect_and_hold(static_cast<std::uint16_t>(std::atoi(argv[2])));
  bool reuse = false, automatic = false, greet = false, reset = false;
  for (int i = 3; i < argc; ++i) {
    reuse = reuse || std::string_view(argv[i]) == "reuse";
    automatic = automatic || std::string_view(argv[i]) == "auto";
    greet = greet || std::string_view(argv[i]) == "greet";
    reset = reset || std::string_view(argv[i]) == "reset";
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuse) ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) return 2;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const sigset_t signals = block_signals();
  const int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  std::vector<int> accepted;
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {listener, static_cast<short>(automatic ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if ((p[1].revents & POLLIN) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (greet) (void)!::write(accepted.back(), "hello\n", 6);
      std::printf("accepted\n");
      std::fflush(stdout);
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(sfd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGUSR1) {
      accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      std::printf("accepted\n");
    } else {
      const linger abort{1, 0};
      for (const int fd : accepted) {
        if (reset) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
      }
      accepted.clear();
      std::printf("closed\n");
    }
    std::fflush(stdout);
  }
}
