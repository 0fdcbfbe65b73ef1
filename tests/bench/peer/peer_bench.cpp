// The image hash of an identification (one pass in 64 KiB positional reads) and
// the TCP table parse every socket check pays for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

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

void BM_ParseTcpTable(benchmark::State& state) {
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < state.range(0); ++i) {
    text += "   0: 0100007F:1F90 0100007F:C000 01 00000000:00000000 00:00000000 00000000     0        0 " +
            std::to_string(1000 + i) + " 1 0000000000000000 100 0 0 10 0\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(vorn::peer::parse_tcp_table(text, vorn::platform::TcpFamily::ipv4));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseTcpTable)->Arg(100)->Arg(10000);

}  // namespace
