#pragma once

// Build-time half of the asset tables: chooses a seed and one displacement pair per
// bucket so that every key lands in a slot of its own (hash, displace and compress).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/asset_store.hpp"

namespace vorn::desktop::context::gen {

struct PerfectLayout {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slot_of_key;  // slot_of_key[i] is the slot of keys[i]
};

// The number of displacement pairs for a table of `keys` entries: one per five keys.
[[nodiscard]] std::size_t bucket_count_for(std::size_t keys);

// Deterministic: the same keys give the same layout. Nothing when the keys repeat
// (no layout can separate them) or no seed below the search limit works.
[[nodiscard]] std::optional<PerfectLayout> build_perfect_layout(const std::vector<std::string>& keys,
                                                               std::size_t buckets);

}  // namespace vorn::desktop::context::gen
