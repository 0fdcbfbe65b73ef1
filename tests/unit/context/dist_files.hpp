#pragma once

// Reads a front-end folder as the generator does (key -> bytes), so a test can compare
// an embedded store with the files it was made from.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "context/asset_store.hpp"

namespace vorn::test {

const desktop::context::AssetStore& fixture_asset_store();

inline std::map<std::string, std::vector<std::uint8_t>> read_dist(const std::filesystem::path& dist) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string key = "/";
    key += e.path().lexically_relative(dist).generic_string();
    files[key] =
        std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace vorn::test
