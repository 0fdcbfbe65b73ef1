#pragma once

// SipHash with 128-bit output, the hash of the embedded asset tables. The build-time
// generator and the run-time lookup include this one definition, so a table built by
// the generator is always read with the same function.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::desktop::context {

struct Hash128 {
  std::uint64_t h1;  // first 64-bit word of the output
  std::uint64_t h2;  // second 64-bit word of the output

  friend bool operator==(const Hash128&, const Hash128&) = default;
};

namespace siphash_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

constexpr std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

}  // namespace siphash_detail

// SipHash-c-d, 128-bit form, keyed with (k0, k1).
template <int C, int D>
constexpr Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  using siphash_detail::load_le;
  siphash_detail::State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                          k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  const std::size_t whole = len - (len % 8);
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(bytes + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(len & 0xff) << 56) | load_le(bytes + whole, len % 8);
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;

  s.v2 ^= 0xee;
  for (int r = 0; r < D; ++r) s.round();
  const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  const std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

// The asset tables' hash: SipHash-1-3, 128-bit, keys (0, seed).
constexpr Hash128 asset_key_hash(std::uint64_t seed, std::string_view key) {
  return siphash128<1, 3>(0, seed, key);
}

// Where a key's hash lands: the displacement bucket g, and the two halves u, v that
// the bucket's displacement pair combines into a slot.
struct SlotHash {
  std::uint32_t g;
  std::uint32_t u;
  std::uint32_t v;
};

constexpr SlotHash slot_hash(std::uint64_t seed, std::string_view key) {
  const Hash128 h = asset_key_hash(seed, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// (d2 + u * d1 + v) in 32-bit wrapping arithmetic, then reduced to the table size.
constexpr std::uint32_t displaced_slot(const SlotHash& h, std::uint32_t d1, std::uint32_t d2,
                                       std::uint32_t entries) {
  const std::uint32_t mixed = d2 + h.u * d1 + h.v;
  return mixed % entries;
}

}  // namespace vorn::desktop::context
