// Reading runtime-instance.json (the lease checks re-read it on every verification),
// the generation probe that guards its removal, and the manifest check: reading
// runtime-manifest.json, the validity rules and the comparison with its canonical text.

#include <benchmark/benchmark.h>

#include <string>

#include "records/instance.hpp"
#include "records/manifest.hpp"
#include "runtime_manifests.hpp"

namespace {

using namespace vorn::records;

// The values are positional, so their order has to follow the fields of RuntimeInstance. The third
// one is repeated as a literal in BM_GenerationProbe, and the two change together.
RuntimeInstance sample_instance() {
  return RuntimeInstance{std::string(kInstanceSchema),
                         "0123abcd-ef01-4abc-8def-0123456789ab",
                         "9f1c2d3e-0000-4000-8000-00000000abcd",
                         4242,
                         "2031-07-04T09:05:03.123456789Z",
                         ProcessStart{ProcessStart::Linux{"4f7c1a9e-2b3d-4e5f-8a6b-7c8d9e0f1a2b", "123456789"}},
                         Endpoint{"127.0.0.1", 8123},
                         std::string(64, 'd')};
}

// Already canonical, which the byte comparison at the end of BM_ManifestCheck depends on.
std::string manifest_file() { return canonical_manifest_text(full_manifest()); }

void BM_ReadRuntimeInstance(benchmark::State& state) {
  // Built before the loop, so the timing covers parsing alone and not the writing, which
  // BM_WriteRuntimeInstance measures.
  const std::string text = sample_instance().to_json();
  for (auto _ : state) {
    auto r = RuntimeInstance::from_json(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRuntimeInstance);

void BM_WriteRuntimeInstance(benchmark::State& state) {
  const RuntimeInstance instance = sample_instance();
  for (auto _ : state) {
    auto text = instance.to_json();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteRuntimeInstance);

void BM_GenerationProbe(benchmark::State& state) {
  const std::string text = sample_instance().to_json();
  for (auto _ : state) {
    // The id equals the one in sample_instance(), so the probe is timed on a record that carries
    // the expected value.
    auto r = read_runtime_instance_fields(text, "9f1c2d3e-0000-4000-8000-00000000abcd");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GenerationProbe);

// What the verification does once the signature holds: read, the rules, the canonical text.
void BM_ManifestCheck(benchmark::State& state) {
  const std::string bytes = manifest_file();
  for (auto _ : state) {
    auto m = RuntimeManifest::from_json(bytes);
    // The order matters: a failed read stops before *m is dereferenced, and the text is rebuilt
    // only for a manifest that passes the rules. A rejected input would leave out the later steps
    // and time too little work, so it is reported as an error.
    bool valid = m && check_runtime_manifest(*m) && canonical_manifest_text(*m) == bytes;
    if (!valid) state.SkipWithError("manifest rejected");
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  // A plain counter, not a rate: the manifest's size, to set beside the time per pass.
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ManifestCheck);

// The first step of BM_ManifestCheck by itself; with BM_ManifestCanonicalText it shows how the
// time of the whole check divides.
void BM_ManifestRead(benchmark::State& state) {
  const std::string bytes = manifest_file();
  for (auto _ : state) {
    auto m = RuntimeManifest::from_json(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ManifestRead);

void BM_ManifestCanonicalText(benchmark::State& state) {
  const auto m = RuntimeManifest::from_json(manifest_file());
  for (auto _ : state) {
    auto text = canonical_manifest_text(*m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ManifestCanonicalText);

}  // namespace
