// The engine folder proof over a generated engine of 64 files, warm in the page
// cache: every file hashed once, with the proof documents, the signatures and the
// folder walks around it, against EVP SHA-256 over a 64 KiB buffer in the same run
// (taskset -c 2 ... --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true).
// VORN_BENCH_ENGINE_MIB sizes the engine: 4 MiB unless
// set (ctest's brief run); the figure is taken with 256. The check needs the test
// key, so the figure comes from an optimised build with the test hooks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "anchor_ratio.hpp"
#include "engine_fixture.hpp"
#include "minisign_tool.hpp"
#include "runtime_home.hpp"
#include "scoped_env.hpp"
#include "sha256_anchor.hpp"
#include "sdk_engine/engine_check.hpp"

namespace {

constexpr int kFiles = 64;

std::uint64_t engine_bytes() {
  const char* mib = std::getenv("VORN_BENCH_ENGINE_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 4) << 20;
}

void BM_VerifyEngineFolder(benchmark::State& state) {
  MinisignKey key;
  const ScopedEnv trusted("VORN_TEST_RUNTIME_RELEASE_KEY", key.public_key().c_str());
  const RuntimeHome home;
  EngineFixture engine(key, home.path(), true);
  const std::uint64_t size = engine_bytes() / kFiles;
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  engine.put(EngineFixture::kBinary, bytes, 0755);
  for (int i = 1; i < kFiles; ++i) {
    bytes[0] = static_cast<char>(i);
    engine.put("data/" + std::to_string(10 + i) + ".bin", bytes);
  }
  engine.sign();

  std::atomic<bool> cancelled{false};
  for (auto _ : state) {
    const vorn::sdk_engine::RequestLimits limits{cancelled, std::chrono::steady_clock::now() + std::chrono::hours(1)};
    auto verified = vorn::sdk_engine::verify_engine_folder(engine.entry, engine.entry.path, limits);
    if (!verified) state.SkipWithError(vorn::sdk_engine::engine_failure_text(verified.error()).c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * kFiles));
}
BENCHMARK(BM_VerifyEngineFolder)->Unit(benchmark::kMillisecond);

void BM_EvpSha256_64K(benchmark::State& state) { evp_sha256_64k(state); }
BENCHMARK(BM_EvpSha256_64K);

}  // namespace

VORN_BENCHMARK_MAIN_WITH_ANCHORS({"BM_VerifyEngineFolder", "BM_EvpSha256_64K", vorn_bench::Compare::speed});
