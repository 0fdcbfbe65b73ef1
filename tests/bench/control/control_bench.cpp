// Frames over a socketpair, with the peer reading as fast as it can: the cost of
// the framing and of its polling when the pipe's buffer fills.

#include <fcntl.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "control/framing.hpp"
#include "platform/scoped_fd.hpp"

namespace {

using namespace std::chrono_literals;

void frame_round(benchmark::State& state) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const vorn::platform::ScopedFd sender(ends[0]);
  const vorn::platform::ScopedFd receiver(ends[1]);
  const std::vector<unsigned char> body(static_cast<std::size_t>(state.range(0)), 'b');
  const std::atomic<bool> clear{false};
  for (auto _ : state) {
    std::thread send([&] {
      (void)vorn::control::native_channel_send(sender.get(), body, std::chrono::steady_clock::now() + 10s, clear);
    });
    auto received = vorn::control::native_channel_receive(receiver.get(), vorn::control::kMaxFrameBody,
                                                          std::chrono::steady_clock::now() + 10s, clear);
    send.join();
    if (!received) state.SkipWithError("receive");
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(frame_round)->Arg(1024)->Arg(16384)->Arg(1048576)->UseRealTime();

}  // namespace
