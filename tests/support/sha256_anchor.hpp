#pragma once

// The hashing anchor: what `openssl speed -evp sha256 -bytes 65536` measures, in
// the benchmark's own run — one EVP_Digest over the same 64 KiB buffer a round.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

inline void evp_sha256_64k(benchmark::State& state) {
  std::vector<unsigned char> block(65536);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 >> 7);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(block.data(), block.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
      return state.SkipWithError("EVP_Digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
