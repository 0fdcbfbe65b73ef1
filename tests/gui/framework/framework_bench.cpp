// The per-event cost on the host side of the event relay: every host event's
// payload is checked for UTF-8 and quoted once before it goes to the pages.

#include <benchmark/benchmark.h>

#include <string>

#include "framework/js_text.hpp"

namespace {

std::string payload(std::size_t bytes) {
  std::string text = R"({"type":"profile.state","data":{"id":"01HZX3","state":"running","name":"Caf\u00e9 \"7\""}})";
  while (text.size() < bytes) text += text;
  text.resize(bytes);
  return text;
}

void quote_event_payload(benchmark::State& state) {
  const std::string text = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::fw::json_quote(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(quote_event_payload)->Arg(256)->Arg(4096)->Arg(65536);

// The usual case: the payload is UTF-8 already and is only checked.
void check_event_payload_utf8(benchmark::State& state) {
  const std::string text = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::fw::valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(check_event_payload_utf8)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace
