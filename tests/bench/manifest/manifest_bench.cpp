// Signature verification: the minisign check of a manifest-sized message (BLAKE2b-512
// of the message, two Ed25519 verifications), and, where the test key can stand in
// for the release key, the whole signed-manifest check that precedes every daemon
// start. Keys and signatures come from the minisign tool.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "manifest/minisign.hpp"
#include "manifest/signed_manifest.hpp"
#include "minisign_tool.hpp"
#include "runtime_manifests.hpp"

namespace {

using namespace vorn;

const MinisignKey& bench_key() {
  static const MinisignKey key;
  return key;
}

void BM_VerifyMinisign(benchmark::State& state) {
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  const auto signature = bench_key().sign(message, "vorn-runtime-manifest/v1 0.3.21 linux-x64");
  if (signature.empty()) {
    state.SkipWithError("minisign could not sign");
    return;
  }
  for (auto _ : state) {
    auto r = manifest::verify_minisign(signature, message, bench_key().public_key());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VerifyMinisign)->Arg(1024)->Arg(16384);

#ifdef VORN_TEST_HOOKS
void BM_VerifyManifestSignature(benchmark::State& state) {
  const auto text = records::canonical_manifest_text(full_manifest());
  const auto signature = bench_key().sign(text, "vorn-runtime-manifest/v1 0.3.21 linux-x64");
  ::setenv("VORN_TEST_RUNTIME_RELEASE_KEY", bench_key().public_key().c_str(), 1);
  if (!manifest::verify_manifest_signature(text, signature)) {
    state.SkipWithError("the signed manifest does not verify");
    return;
  }
  for (auto _ : state) {
    auto r = manifest::verify_manifest_signature(text, signature);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VerifyManifestSignature);
#endif

}  // namespace
