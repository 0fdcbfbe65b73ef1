// Reading and writing a 16 KiB record (a manifest-like record with a list of file
// entries) and a 1 MiB document of mixed values.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/enums.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/record_fields.hpp"
#include "json/writer.hpp"

namespace {

namespace json = vorn::json;

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::uint16_t> mode;
  VORN_JSON_RECORD(FileEntry);
};

struct Payload {
  std::string schema;
  std::string app_version;
  json::RuntimeTarget target = json::RuntimeTarget::linux_x64;
  FileEntry cli;
  std::vector<FileEntry> resources;
  std::vector<std::string> capabilities;
  VORN_JSON_RECORD(Payload);
};

VORN_JSON_FIELDS(FileEntry, "struct FileEntry",
    json::field<&FileEntry::path>("path"),
    json::field<&FileEntry::size>("size"),
    json::field<&FileEntry::sha256>("sha256"),
    json::field<&FileEntry::mode>("mode"));
VORN_JSON_FIELDS(Payload, "struct Payload",
    json::field<&Payload::schema>("schema"),
    json::field<&Payload::app_version>("app_version"),
    json::field<&Payload::target>("target"),
    json::field<&Payload::cli>("cli"),
    json::field<&Payload::resources>("resources"),
    json::field<&Payload::capabilities>("capabilities"));

FileEntry entry(int i) {
  FileEntry e;
  e.path = "resources/node_modules/pkg" + std::to_string(i) + "/lib/index-\xc3\xa9.node";
  e.size = 1000003ULL * static_cast<std::uint64_t>(i);
  e.sha256 = std::string(64, static_cast<char>('a' + i % 6));
  if (i % 2) e.mode = 0644;
  return e;
}

Payload payload_of_bytes(std::size_t bytes) {
  Payload p;
  p.schema = "vorn-runtime-manifest/v1";
  p.app_version = "0.3.21";
  p.cli = entry(0);
  p.capabilities = {"auth.loopback", "auth.device_code", "engine.status", "profiles.managed"};
  for (int i = 1; p.to_json().size() < bytes; ++i) p.resources.push_back(entry(i));
  return p;
}

// Objects, lists, texts with escapes, the three number classes.
std::string document_of_bytes(std::size_t bytes) {
  std::string t = "{\"items\":[";
  for (int i = 0; t.size() < bytes; ++i) {
    if (i) t += ",";
    t += "{\"id\":" + std::to_string(i) + ",\"name\":\"item \\\"" + std::to_string(i) +
         "\\\" caf\xc3\xa9\\n\",\"delta\":-" + std::to_string(i * 7) + ",\"ratio\":" + std::to_string(i) +
         ".25,\"tags\":[\"a\",\"b\",\"c\"],\"ok\":true,\"none\":null}";
  }
  t += "]}";
  return t;
}

void BM_ReadRecord16K(benchmark::State& state) {
  std::string text = payload_of_bytes(16 * 1024).to_json();
  for (auto _ : state) {
    auto r = Payload::from_json(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecord16K);

void BM_WriteRecord16K(benchmark::State& state) {
  Payload p = payload_of_bytes(16 * 1024);
  std::size_t size = p.to_json().size();
  for (auto _ : state) {
    std::string t = p.to_json();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteRecord16K);

void BM_RecordFromValue16K(benchmark::State& state) {
  Payload p = payload_of_bytes(16 * 1024);
  json::JsonValue v = p.to_json_value();
  for (auto _ : state) {
    auto r = Payload::from_value(v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordFromValue16K);

void BM_ReadValue1M(benchmark::State& state) {
  std::string text = document_of_bytes(1 << 20);
  for (auto _ : state) {
    auto v = json::parse_json_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadValue1M)->Unit(benchmark::kMillisecond);

void BM_ReadReleaseJson1M(benchmark::State& state) {
  std::string text = document_of_bytes(1 << 20);
  for (auto _ : state) {
    auto v = json::parse_release_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadReleaseJson1M)->Unit(benchmark::kMillisecond);

void BM_WriteValue1M(benchmark::State& state) {
  std::string text = document_of_bytes(1 << 20);
  json::JsonValue v = *json::parse_json_value(text);
  std::size_t size = json::to_compact_text(v).size();
  // One buffer for all rounds, as a writer of many documents keeps it: the figure is
  // the writer's, not the allocator's returning and faulting in a fresh megabyte.
  std::string t;
  for (auto _ : state) {
    t.clear();
    json::append_compact(t, v);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteValue1M)->Unit(benchmark::kMillisecond);

void BM_WriteIndented1M(benchmark::State& state) {
  json::JsonValue v = *json::parse_json_value(document_of_bytes(1 << 20));
  for (auto _ : state) {
    std::string t = json::to_indented_text(v);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_WriteIndented1M)->Unit(benchmark::kMillisecond);

void BM_FailDeepBrackets1M(benchmark::State& state) {
  std::string text(1 << 20, '[');
  for (auto _ : state) {
    auto v = json::parse_json_value(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FailDeepBrackets1M);

}  // namespace
