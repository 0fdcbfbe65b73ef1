// Serving cost of the embedded front end: one lookup and one full decompression per
// request. The program's own table is measured as built (the placeholder until the
// front end exists), and a script the size of the real main script stands in for the
// largest file of a full build.

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <random>
#include <string>
#include <vector>

#include "context/app_config.hpp"
#include "context/asset_serving.hpp"

namespace {

using namespace vorn::desktop::context;

const AssetEntry& largest_entry(const AssetStore& store) {
  const AssetEntry* best = &store.entries().front();
  for (const AssetEntry& e : store.entries()) {
    if (e.data.size() > best->data.size()) best = &e;
  }
  return *best;
}

void serve(benchmark::State& state, const AssetStore& store, std::string_view path) {
  const AppConfig config = make_app_config();
  std::size_t bytes = 0;
  for (auto _ : state) {
    AssetResponse r = serve_asset(store, config.csp, path);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ServeLargestEmbeddedAsset(benchmark::State& state) {
  const AssetStore& store = embedded_asset_store();
  const AssetEntry& e = largest_entry(store);
  state.SetLabel(std::string(e.key));
  serve(state, store, e.key);
}
BENCHMARK(BM_ServeLargestEmbeddedAsset);

void BM_ServeRouteFallsBackToStartPage(benchmark::State& state) {
  serve(state, embedded_asset_store(), "/profiles/settings");
}
BENCHMARK(BM_ServeRouteFallsBackToStartPage);

// About 1.45 MB of script-like text that compresses about as well as a bundled script.
std::string script_like_text(std::size_t size) {
  static const char* const words[] = {"function", "return", "const", "let", "if", "else", "for", "while",
                                      "this", "props", "state", "useEffect", "useMemo", "catch", "await",
                                      "async", "null", "undefined", "true", "false", "new", "Promise"};
  std::mt19937 rng(1);
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    out += words[rng() % std::size(words)];
    out += ' ';
    out += "v";
    out += std::to_string(rng() % 4000);
    out += (rng() % 3 == 0) ? "(a,b){return a+b;}\n" : "=";
    out += std::to_string(rng() % 100000);
    out += ";";
  }
  out.resize(size);
  return out;
}

struct MainScriptStore {
  std::vector<std::uint8_t> stream;
  AssetEntry entry;
  Displacement displacement{0, 0};
  AssetStore store;

  MainScriptStore() {
    const std::string text = script_like_text(1'447'474);
    stream.resize(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = stream.size();
    // The generator's quality (11) in the optimised build that figures come from; the
    // sanitized test run only checks the benchmark still works, and 11 would take a
    // minute there.
#ifdef NDEBUG
    constexpr int kQuality = BROTLI_MAX_QUALITY;
#else
    constexpr int kQuality = 5;
#endif
    BrotliEncoderCompress(kQuality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, stream.data());
    stream.resize(size);
    entry = {"/assets/index-bench001.js", stream};
    store = AssetStore(PerfectTable<AssetEntry>{0, {&displacement, 1}, {&entry, 1}}, {}, {});
  }
};

void BM_ServeMainScriptSizedAsset(benchmark::State& state) {
  static const MainScriptStore fixture;
  state.counters["compressed_bytes"] = static_cast<double>(fixture.stream.size());
  serve(state, fixture.store, "/assets/index-bench001.js");
}
BENCHMARK(BM_ServeMainScriptSizedAsset);

}  // namespace
