// Each SDK request is validated and answered once; these figures keep that work
// small next to the loopback exchange that follows it.

#include <benchmark/benchmark.h>

#include <string>

#include "sdk/envelope.hpp"
#include "sdk/request.hpp"

namespace {

using namespace vorn::sdk;

std::string request(std::size_t size) {
  std::string text = R"({"schema":"vorn-runtime-client/v1","nonce":")" + std::string(43, 'A') +
                     R"(","operation":"resolve-direct-engine","binding":{"mode":"v1",)"
                     R"("descriptor_path":"/home/u/.local/share/Vorn/local/runtime.json",)"
                     R"("home":"/home/u/.local/share/Vorn","endpoint":{"host":"127.0.0.1","port":27100}},)"
                     R"("engine_version":"126.0.6478.61-vorn.3"})";
  // Pads with trailing spaces and never cuts: a size of 0 leaves the JSON at its own length, while
  // 16384 gives exactly 16384 bytes, the rest blanks. Without the max, 0 would empty the text.
  text.resize(std::max(size, text.size()), ' ');
  return text;
}

void validate(benchmark::State& state) {
  const std::string bytes = request(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(validate_client_request(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(validate)->Arg(0)->Arg(16384);

void failure_bytes(benchmark::State& state) {
  const std::string nonce(43, 'N');
  for (auto _ : state) {
    // Error, envelope and encoding are all made anew on each pass, so the figure covers the three
    // together; only the nonce is prepared beforehand.
    benchmark::DoNotOptimize(encode_envelope(failure_envelope(nonce, client_error(ClientCode::not_running))));
  }
}
BENCHMARK(failure_bytes);

void map_daemon_reply(benchmark::State& state) {
  // Stays false throughout, so the mapping is timed for a request that was not cancelled, with an
  // HTTP 404 whose body is a JSON error.
  const CancelFlag cancel{false};
  ClientFailure failure;
  failure.http = vorn::client::HttpFailure{404, R"({"error":"browser.not_installed","message":"No engine.","details":{}})"};
  for (auto _ : state) benchmark::DoNotOptimize(map_client_error(failure, cancel));
}
BENCHMARK(map_daemon_reply);

}  // namespace
