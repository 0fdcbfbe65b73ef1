// Reading runtime-instance.json (the lease checks re-read it on every verification),
// the generation probe that guards its removal, and the manifest check: reading
// runtime-manifest.json, the validity rules and the comparison with its canonical text.

#include <benchmark/benchmark.h>

#include <string>

#include "records/instance.hpp"
#include "records/manifest.hpp"

namespace {

using namespace vorn::records;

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

FileRef file(std::string path, std::uint16_t mode) {
  return FileRef{std::move(path), 1048576, std::string(64, 'c'), mode};
}

// A linux-x64 manifest with the full sixteen resources, as a release lists them.
std::string manifest_file() {
  RuntimeManifest m{
      .schema = std::string(kManifestSchema),
      .app_version = "0.3.21",
      .target = RuntimeTarget::linux_x64,
      .source = {std::string(40, 'a'), std::string(40, 'b')},
      .protocol = std::string(kRuntimeProtocol),
      .auth_protocol = std::string(kAuthProtocol),
      .cli = file("vorn", 0755),
      .daemon = file("vornd", 0755),
      .resources = {},
      .engine_ticket = std::string(kEngineTicket),
  };
  m.resources.push_back(file("better_sqlite3.node", 0644));
  for (int i = 0; i < 14; ++i) m.resources.push_back(file("lib/module-" + std::to_string(10 + i) + ".node", 0644));
  m.resources.push_back(file("vorn_runtime_bridge.node", 0644));
  return canonical_manifest_text(m);
}

void BM_ReadRuntimeInstance(benchmark::State& state) {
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
    bool valid = m && check_runtime_manifest(*m) && canonical_manifest_text(*m) == bytes;
    if (!valid) state.SkipWithError("manifest rejected");
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ManifestCheck);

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
