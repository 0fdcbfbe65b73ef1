/*
 * Searches by brute force for a layout that gives n keys n different slots, leaving no slot empty.
 * build_perfect_layout rejects impossible input and then runs try_seed on seeds counted up from 0,
 * returning the first layout that works. Nothing in the search is random, which is what makes the
 * result repeatable.
 */
#include "context/embed_assets/phf_builder.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "context/siphash.hpp"

namespace vorn::desktop::context::gen {

namespace {

constexpr std::uint64_t kSeedLimit = 4096;

std::optional<PerfectLayout> try_seed(const std::vector<std::string>& keys, std::size_t buckets,
                                      std::uint64_t seed) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  std::vector<SlotHash> hashes;
  hashes.reserve(keys.size());
  for (const auto& k : keys) hashes.push_back(slot_hash(seed, k));

  std::vector<std::vector<std::size_t>> members(buckets);
  // The bucket is g modulo the bucket count, which is also the size of layout.displacements, so a
  // reader of the table can reduce g by that size.
  for (std::size_t i = 0; i < keys.size(); ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  // Largest buckets first: they are the hardest to place. Ties keep bucket order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  PerfectLayout layout{seed, std::vector<Displacement>(buckets, Displacement{0, 0}),
                       std::vector<std::size_t>(keys.size())};
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> slots;
  for (std::size_t b : order) {
    // An empty bucket keeps the pair {0, 0}.
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        slots.clear();
        bool fits = true;
        for (std::size_t i : members[b]) {
          // With n = 4, u = 3 and v = 5, the pair (0, 0) gives 5 % 4 = 1, (0, 1) gives 2 and (1,
          // 0) gives 8 % 4 = 0.
          const std::uint32_t s = displaced_slot(hashes[i], d1, d2, n);
          // The second test catches two keys of the same bucket meeting in one slot, which taken
          // cannot show yet: it is updated only once the whole bucket fits, so a rejected pair
          // leaves nothing to undo.
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            fits = false;
            break;
          }
          slots.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < members[b].size(); ++j) {
          taken[slots[j]] = true;
          layout.slot_of_key[members[b][j]] = slots[j];
        }
        layout.displacements[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

// Rounds up: 11 keys give 15 / 5 = 3 buckets, and no keys still give 1.
std::size_t bucket_count_for(std::size_t keys) { return std::max<std::size_t>(1, (keys + 4) / 5); }

std::optional<PerfectLayout> build_perfect_layout(const std::vector<std::string>& keys,
                                                  std::size_t buckets) {
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  // Returning here, and for zero buckets below, keeps both modulo operations in the search from
  // dividing by zero.
  if (keys.empty()) return PerfectLayout{0, {}, {}};
  if (buckets == 0) return std::nullopt;
  for (std::uint64_t seed = 0; seed < kSeedLimit; ++seed) {
    if (auto layout = try_seed(keys, buckets, seed)) return layout;
  }
  return std::nullopt;
}

}  // namespace vorn::desktop::context::gen
