// The payload hash: one pass over a file in 64 KiB positional reads into one buffer,
// on the calling thread. Compare with `openssl speed -evp sha256 -bytes 65536`.
#include <benchmark/benchmark.h>

#include <string>

#include "installed_files/installed_runtime.hpp"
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

}  // namespace
