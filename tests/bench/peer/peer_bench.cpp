// The image hash of an identification (one pass in 64 KiB positional reads) and
// the whole re-check of an open loopback stream that runs before each use of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peer/loopback.hpp"
#include "peer/peer_process.hpp"
#include "peer/tcp_owner.hpp"
#include "temp_folder.hpp"

namespace {

void BM_HashImage(benchmark::State& state) {
  TempFolder folder;
  const auto file = folder.path() / "image";
  write_text(file, std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  auto pinned = vorn::peer::open_pinned(file.string(), false);
  const auto identity = vorn::peer::image_file_identity(pinned->get()).value();
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    benchmark::DoNotOptimize(vorn::peer::hash_image(pinned->get(), identity, deadline));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashImage)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

namespace {

// A listening socket of this process on a free port of 127.0.0.1.
struct OwnListener {
  OwnListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), len);
    ::listen(fd, 1024);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
  }
  ~OwnListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// `count` established loopback connections with both ends held by this process.
std::vector<int> other_connections(const OwnListener& listener, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) break;
    fds.push_back(client);
    fds.push_back(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  }
  return fds;
}

// This process as the peer, serving its own listener, with `state.range(0)` other
// loopback connections open beside the stream.
void BM_VerifyRuntimeStream(benchmark::State& state) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  OwnListener others;
  const auto held = other_connections(others, static_cast<int>(state.range(0)));
  if (held.size() != static_cast<std::size_t>(2 * state.range(0))) {
    state.SkipWithError("could not open the other connections");
    return;
  }
  OwnListener daemon;
  auto self = vorn::peer::PeerProcess::open_by_id(::getpid());
  if (!self) {
    state.SkipWithError("could not identify this process");
    return;
  }
  int accepted = -1;
  std::thread acceptor([&] { accepted = ::accept4(daemon.fd, nullptr, nullptr, SOCK_CLOEXEC); });
  auto stream = vorn::peer::connect_runtime_endpoint(*self, vorn::peer::ipv4_address({127, 0, 0, 1}, daemon.port),
                                                     std::chrono::steady_clock::now() + std::chrono::seconds(3));
  acceptor.join();
  if (!stream) {
    state.SkipWithError("could not connect");
  } else {
    for (auto _ : state) {
      if (!vorn::peer::verify_runtime_stream_now(*stream)) {
        state.SkipWithError("the stream failed its check");
        break;
      }
    }
  }
  ::close(accepted);
  for (const int fd : held) ::close(fd);
}
BENCHMARK(BM_VerifyRuntimeStream)->Arg(10)->Arg(1000)->Arg(2500)->Unit(benchmark::kMicrosecond);

}  // namespace
