// The payload hash: one pass over a file warm in the page cache, on the calling
// thread, against EVP SHA-256 over a 64 KiB buffer in the same run. Take the ratio
// on one core with repetitions, e.g.
//   taskset -c 2 installed_files_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string>

#include "installed_files/installed_runtime.hpp"
#include "anchor_ratio.hpp"
#include "sha256_anchor.hpp"
#include "temp_folder.hpp"

namespace {

void BM_Sha256File(benchmark::State& state) {
  TempFolder folder;
  const auto file = folder.path() / "payload.node";
  const auto size = static_cast<std::uint64_t>(state.range(0));
  write_text(file, std::string(size, 'x'));
  const auto handle = vorn::protection::open_no_follow(file.string()).value();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::installed_files::sha256_file(handle, size));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256File)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

void BM_EvpSha256_64K(benchmark::State& state) { evp_sha256_64k(state); }
BENCHMARK(BM_EvpSha256_64K);

}  // namespace

VORN_BENCHMARK_MAIN_WITH_ANCHORS({"BM_Sha256File/268435456", "BM_EvpSha256_64K", vorn_bench::Compare::speed});
