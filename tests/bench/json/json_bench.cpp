// Reading and writing a 16 KiB record (a manifest-like record with a list of file
// entries) and a 1 MiB document of mixed values, with the anchors the reader is
// measured against in the same run: simdjson's on-demand parser filling the same
// record, nlohmann's parser doing the same, and simdjson's DOM parser reading the
// 1 MiB document (its parser kept from round to round, as it is meant to be used).
// The ratios print after the report; take them with repetitions, e.g.
//   taskset -c 2 json_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/enums.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/record_fields.hpp"
#include "json/writer.hpp"
#include "anchor_ratio.hpp"

namespace {

namespace json = vorn::json;

// Measures JSON reading and writing over two kinds of generated input: a typed record and a
// free-form document. The input is generated before the timed loop, so only the conversion itself
// is measured. The record text comes from Payload's own to_json, and the record reader and both
// anchors fill the same two structs from it. The od_ functions fill a Payload while moving forward
// through the text, whereas the nl_ functions copy it out of a finished nlohmann tree.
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

// These names must agree with the keys compared in od_entry and nl_entry. Both refuse a key they
// don't know, so a field added here also needs a branch in each, or the anchors stop with an
// error.
VORN_JSON_FIELDS(FileEntry, "struct FileEntry",
    json::field<&FileEntry::path>("path"),
    json::field<&FileEntry::size>("size"),
    json::field<&FileEntry::sha256>("sha256"),
    json::field<&FileEntry::mode>("mode"));
// The same holds here for od_payload and nl_payload, which repeat these six keys.
VORN_JSON_FIELDS(Payload, "struct Payload",
    json::field<&Payload::schema>("schema"),
    json::field<&Payload::app_version>("app_version"),
    json::field<&Payload::target>("target"),
    json::field<&Payload::cli>("cli"),
    json::field<&Payload::resources>("resources"),
    json::field<&Payload::capabilities>("capabilities"));

// The content depends on i alone, so every run measures the same text. Entry 3, for example, has
// size 3000009, a hash of 64 times 'd' and mode 0644, while entry 2 has no mode. The path holds a
// two-byte UTF-8 character, so the readers don't see pure ASCII.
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
  // Writes the whole record again after each added entry and stops at the first size that reaches
  // the target, so the text passes it by less than one more entry. Numbering starts at 1 because
  // entry 0 is already the cli member.
  for (int i = 1; p.to_json().size() < bytes; ++i) p.resources.push_back(entry(i));
  return p;
}

// Objects, lists, texts with escapes, the three number classes.
std::string document_of_bytes(std::size_t bytes) {
  std::string t = "{\"items\":[";
  // The size is tested before an item is added, so the last item and the closing brackets go past
  // the requested size.
  for (int i = 0; t.size() < bytes; ++i) {
    if (i) t += ",";
    // Item 3 gets id 3, delta -21 and ratio 3.25: an unsigned, a negative and a fractional number.
    // Its name carries escaped quotes, a raw UTF-8 character and an escaped newline, so the text
    // can't be taken over unchanged.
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

// The anchors fill the same record with the same member names and types; an
// unknown member or a wrong type fails the read, as it does for the record reader.
bool target_of(std::string_view name, json::RuntimeTarget& out) {
  // An unknown name leaves out as it was and makes the whole read fail.
  auto target = json::runtime_target_from_name(name);
  if (!target) return false;
  out = *target;
  return true;
}

// A template because it is called both with a plain value and with the result wrapper that
// iterating an array yields; an error held in the wrapper comes out of get_string.
template <class Value>
bool od_text(Value&& v, std::string& out) {
  std::string_view s;
  // simdjson's get returns an error code, so a true condition means failure here and in the
  // functions below.
  if (v.get_string().get(s)) return false;
  // The view points into the parser's buffer, which the next document reuses, so the record needs
  // its own copy.
  out.assign(s);
  return true;
}

bool od_entry(simdjson::ondemand::value v, FileEntry& e) {
  simdjson::ondemand::object o;
  if (v.get_object().get(o)) return false;
  for (auto result : o) {
    simdjson::ondemand::field field;
    std::string_view key;
    // The key is unescaped before it is compared, so a name written with JSON escapes still
    // matches.
    if (std::move(result).get(field) || field.unescaped_key().get(key)) return false;
    simdjson::ondemand::value value = field.value();
    if (key == "path") {
      if (!od_text(value, e.path)) return false;
    } else if (key == "size") {
      if (value.get_uint64().get(e.size)) return false;
    } else if (key == "sha256") {
      if (!od_text(value, e.sha256)) return false;
    } else if (key == "mode") {
      bool null = false;
      // Null has to be tested first, because get_uint64 would report it as a wrong type.
      if (value.is_null().get(null)) return false;
      if (null) {
        e.mode.reset();
      } else {
        std::uint64_t mode = 0;
        // The range is checked before narrowing: 65535 is kept and 65536 refused, where the cast
        // alone would turn it into 0.
        if (value.get_uint64().get(mode) || mode > 0xFFFF) return false;
        e.mode = static_cast<std::uint16_t>(mode);
      }
    } else {
      return false;
    }
  }
  return true;
}

bool od_payload(simdjson::ondemand::document& doc, Payload& p) {
  simdjson::ondemand::object o;
  if (doc.get_object().get(o)) return false;
  for (auto result : o) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(result).get(field) || field.unescaped_key().get(key)) return false;
    simdjson::ondemand::value value = field.value();
    if (key == "schema") {
      if (!od_text(value, p.schema)) return false;
    } else if (key == "app_version") {
      if (!od_text(value, p.app_version)) return false;
    } else if (key == "target") {
      std::string_view name;
      if (value.get_string().get(name) || !target_of(name, p.target)) return false;
    } else if (key == "cli") {
      if (!od_entry(value, p.cli)) return false;
    } else if (key == "resources") {
      simdjson::ondemand::array a;
      if (value.get_array().get(a)) return false;
      for (auto element : a) {
        simdjson::ondemand::value item;
        // The entry is appended empty and then filled in place, which saves a move. If filling
        // fails, the half-filled entry stays in p, so a caller must drop the record on false.
        if (std::move(element).get(item) || !od_entry(item, p.resources.emplace_back())) return false;
      }
    } else if (key == "capabilities") {
      simdjson::ondemand::array a;
      if (value.get_array().get(a)) return false;
      for (auto element : a) {
        if (!od_text(element, p.capabilities.emplace_back())) return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

void BM_ReadRecord16K_SimdjsonOnDemand(benchmark::State& state) {
  const std::string text = payload_of_bytes(16 * 1024).to_json();
  // simdjson reads beyond the end of its input, so it needs this copy with spare bytes behind the
  // text. Copying happens outside the loop and isn't part of the figure.
  const simdjson::padded_string padded(text);
  // Kept across rounds so that its buffers are reused.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    // The lists are only appended to, so a Payload kept between rounds would grow with each one.
    Payload p;
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc) || !od_payload(doc, p)) return state.SkipWithError("simdjson refused");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecord16K_SimdjsonOnDemand);

bool nl_entry(const nlohmann::json& j, FileEntry& e) {
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    // The type test is part of each condition, so a known key with the wrong type falls through to
    // the last branch and is refused like an unknown one.
    if (key == "path" && value.is_string()) {
      e.path = value.get_ref<const std::string&>();
    } else if (key == "size" && value.is_number_unsigned()) {
      e.size = value.get<std::uint64_t>();
    } else if (key == "sha256" && value.is_string()) {
      e.sha256 = value.get_ref<const std::string&>();
    } else if (key == "mode" && (value.is_null() || value.is_number_unsigned())) {
      if (value.is_null()) {
        e.mode.reset();
      } else {
        e.mode = value.get<std::uint16_t>();
      }
    } else {
      return false;
    }
  }
  return true;
}

bool nl_payload(const nlohmann::json& j, Payload& p) {
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    if ((key == "schema" || key == "app_version") && value.is_string()) {
      (key == "schema" ? p.schema : p.app_version) = value.get_ref<const std::string&>();
    } else if (key == "target" && value.is_string()) {
      if (!target_of(value.get_ref<const std::string&>(), p.target)) return false;
    } else if (key == "cli") {
      // Needs no type test here, as nl_entry itself refuses anything but an object.
      if (!nl_entry(value, p.cli)) return false;
    } else if (key == "resources" && value.is_array()) {
      for (const auto& item : value) {
        if (!nl_entry(item, p.resources.emplace_back())) return false;
      }
    } else if (key == "capabilities" && value.is_array()) {
      for (const auto& item : value) {
        if (!item.is_string()) return false;
        p.capabilities.push_back(item.get_ref<const std::string&>());
      }
    } else {
      return false;
    }
  }
  return true;
}

void BM_ReadRecord16K_Nlohmann(benchmark::State& state) {
  const std::string text = payload_of_bytes(16 * 1024).to_json();
  for (auto _ : state) {
    Payload p;
    // The false turns exceptions off: malformed text gives a discarded value, which the next line
    // tests. The time covers building the full tree as well as copying it into the record.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !nl_payload(j, p)) return state.SkipWithError("nlohmann refused");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecord16K_Nlohmann);

void BM_WriteRecord16K(benchmark::State& state) {
  Payload p = payload_of_bytes(16 * 1024);
  // The record doesn't change between rounds, so one measured length serves for the byte count.
  std::size_t size = p.to_json().size();
  for (auto _ : state) {
    std::string t = p.to_json();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteRecord16K);

// Starts from a value already in memory, so no text is parsed in the loop. With no text to count,
// only the time is reported.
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

void BM_ReadValue1M_SimdjsonDom(benchmark::State& state) {
  const std::string text = document_of_bytes(1 << 20);
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The element refers to memory owned by the parser and is valid until the next parse, so it is
    // used within its own round.
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) return state.SkipWithError("simdjson refused");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadValue1M_SimdjsonDom)->Unit(benchmark::kMillisecond);

// Reads the same document as BM_ReadValue1M, so the two figures show how parse_release_json and
// parse_json_value differ in cost.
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
  // The byte rate counts the text written, not the text the value was read from.
  std::size_t size = json::to_compact_text(v).size();
  // One buffer for all rounds, as a writer of many documents keeps it: the figure is
  // the writer's, not the allocator's returning and faulting in a fresh megabyte.
  std::string t;
  for (auto _ : state) {
    // Empties the text but keeps its capacity, so after the first round the writer has room
    // without growing the buffer.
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
  // 1,048,576 opening brackets with none closed can't be a valid document, so this times a
  // refusal. No byte rate is set, as a refusal need not have read the whole text.
  std::string text(1 << 20, '[');
  for (auto _ : state) {
    auto v = json::parse_json_value(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FailDeepBrackets1M);

}  // namespace

// Each pair gives the measured benchmark first and its anchor second. The strings must equal the
// registered function names, so renaming a benchmark means changing them here too.
VORN_BENCHMARK_MAIN_WITH_ANCHORS({"BM_ReadRecord16K", "BM_ReadRecord16K_SimdjsonOnDemand", vorn_bench::Compare::speed},
                                 {"BM_ReadRecord16K", "BM_ReadRecord16K_Nlohmann", vorn_bench::Compare::speed},
                                 {"BM_ReadValue1M", "BM_ReadValue1M_SimdjsonDom", vorn_bench::Compare::speed});
