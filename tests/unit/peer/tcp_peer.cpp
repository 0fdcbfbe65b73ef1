// A peer with a TCP listener for the owner tests. Usage:
//   tcp_peer <IPv4 address> <port or 0> [reuse] [auto]
// Prints "listening <port>". SIGUSR1 accepts one pending connection and prints
// "accepted"; SIGUSR2 closes the accepted connections and prints "closed". With
// "auto", every connection is accepted 100 ms after it arrives.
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

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bool reuse = false, automatic = false;
  for (int i = 3; i < argc; ++i) {
    reuse = reuse || std::string_view(argv[i]) == "reuse";
    automatic = automatic || std::string_view(argv[i]) == "auto";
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

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  std::vector<int> accepted;
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {listener, static_cast<short>(automatic ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if ((p[1].revents & POLLIN) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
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
      for (const int fd : accepted) ::close(fd);
      accepted.clear();
      std::printf("closed\n");
    }
    std::fflush(stdout);
  }
}
