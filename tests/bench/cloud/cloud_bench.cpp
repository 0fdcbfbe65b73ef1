// Reading one NativeGrant with every pattern compiled at each use, against reading
// the same text into a JsonValue with the strict reader (the anchor).

#include <benchmark/benchmark.h>

#include <string>

#include "cloud/native_records.hpp"
#include "json/pull_reader.hpp"
#include "json/reader.hpp"

namespace {

namespace cloud = vorn::desktop::cloud;
namespace json = vorn::json;

// Both benchmarks read this one grant text, so their byte rates compare directly. It is assembled
// once, before any timing, and 900 of its characters are the repeated letter in the access value.
// One benchmark builds a general JSON value, the other fills a NativeGrant through a pull reader,
// and each reports an error if its read is refused.
const std::string kGrant =
    R"({"grant_id":"0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3","audience":"vorn-shell",)"
    R"("account":{"id":"0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3","email":"ann.lee@example.com"},)"
    R"("workspace":{"id":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d","name":"Team Blue"},)"
    R"("install_id":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d","device_id":"ABCDEFGHIJKLMNOPQRSTUVWXY2",)"
    R"("sign_pub":"yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=",)"
    R"("access":")" + std::string(900, 'a') + R"(",)"
    R"("refresh":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc",)"
    R"("access_expires_at":"2024-02-29T12:00:00.000Z","refresh_expires_at":"2024-03-29T12:00:00.000Z"})";

void BM_ParseJsonValueAnchor(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse_json_value(kGrant);
    if (!value) state.SkipWithError("anchor refused the grant");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGrant.size()));
}
BENCHMARK(BM_ParseJsonValueAnchor);

void BM_NativeGrantRead(benchmark::State& state) {
  for (auto _ : state) {
    // Reading moves the reader forward, so each round needs a new one at the start of the text.
    json::PullReader reader(kGrant);
    auto grant = cloud::NativeGrant::deserialize(reader);
    // reader.end() is asked only after the grant was read; a round succeeds when both do.
    if (!grant || !reader.end()) state.SkipWithError("the grant was refused");
    benchmark::DoNotOptimize(grant);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGrant.size()));
}
BENCHMARK(BM_NativeGrantRead);

}  // namespace
