#include "context/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::desktop::context {
namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..07
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 08..0f

std::string message_of_length(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

// The reference vectors of the 128-bit SipHash-2-4: the structure (initial 0xee, the
// two finalisations) is shared with SipHash-1-3, which differs only in round counts.
TEST(SipHash, matches_reference_vectors_of_the_128_bit_form) {
  struct Case {
    std::size_t length;
    Hash128 expected;
  } cases[] = {
      {0, {0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL}},
      {1, {0x44af996bd8c187daULL, 0x45fc229b11597634ULL}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((siphash128<2, 4>(kK0, kK1, message_of_length(c.length))), c.expected) << c.length;
  }
}

TEST(SipHash, asset_hash_depends_on_seed_and_every_byte) {
  const std::string key = "/assets/index-abcdefgh.js";
  const Hash128 base = asset_key_hash(7, key);
  EXPECT_NE(asset_key_hash(8, key), base);
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::string flipped = key;
    flipped[i] = static_cast<char>(flipped[i] ^ 1);
    EXPECT_NE(asset_key_hash(7, flipped), base) << i;
  }
  // Keys that differ only in length across the 8-byte block boundary.
  EXPECT_NE(asset_key_hash(0, std::string(8, '\0')), asset_key_hash(0, std::string(7, '\0')));
  EXPECT_NE(asset_key_hash(0, std::string(9, '\0')), asset_key_hash(0, std::string(8, '\0')));
}

TEST(SipHash, slot_parts_come_from_the_two_halves) {
  const Hash128 h = asset_key_hash(3, "/index.html");
  const SlotHash s = slot_hash(3, "/index.html");
  EXPECT_EQ(s.g, static_cast<std::uint32_t>(h.h1 >> 32));
  EXPECT_EQ(s.u, static_cast<std::uint32_t>(h.h1));
  EXPECT_EQ(s.v, static_cast<std::uint32_t>(h.h2));
  // 32-bit wrapping arithmetic, then the table size.
  const SlotHash big{0, 0xffffffffu, 5};
  EXPECT_EQ(displaced_slot(big, 2, 1, 1000), (1u + 0xffffffffu * 2u + 5u) % 1000u);
}

}  // namespace
}  // namespace vorn::desktop::context
