// The front end as the program embeds it: the file layout the asset table and its
// policy rely on, the flag map with its images, and the main script's stored
// (compressed) size against its budget.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "context/asset_store.hpp"

namespace {

using vorn::desktop::context::AssetEntry;
using vorn::desktop::context::embedded_asset_store;

constexpr std::size_t kMainScriptBudget = 161 * 1024;

std::vector<const AssetEntry*> matching(const std::regex& pattern) {
  std::vector<const AssetEntry*> out;
  for (const AssetEntry& e : embedded_asset_store().entries()) {
    if (std::regex_match(std::string(e.key), pattern)) out.push_back(&e);
  }
  return out;
}

TEST(FrontendAssets, every_file_but_the_page_is_a_hashed_asset) {
  const std::regex hashed("/assets/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\\.[a-z0-9]+");
  for (const AssetEntry& e : embedded_asset_store().entries()) {
    if (e.key == "/index.html") continue;
    EXPECT_TRUE(std::regex_match(std::string(e.key), hashed)) << e.key;
  }
  // One entry script and its style sheet; the only other script is the flag map,
  // loaded on first need once a screen draws a flag.
  EXPECT_EQ(matching(std::regex("/assets/.*\\.js")).size(), 2u);
  EXPECT_EQ(matching(std::regex("/assets/index-.{8}\\.js")).size(), 1u);
  EXPECT_EQ(matching(std::regex("/assets/index-.{8}\\.css")).size(), 1u);
}

TEST(FrontendAssets, the_page_loads_the_main_script_as_a_module_then_the_style_sheet) {
  const auto page = embedded_asset_store().get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  std::smatch script, sheet;
  ASSERT_TRUE(std::regex_search(html, script, std::regex(R"(<script type="module" crossorigin src="/assets/index-.{8}\.js"></script>)")))
      << html;
  ASSERT_TRUE(std::regex_search(html, sheet, std::regex(R"(<link rel="stylesheet" crossorigin href="/assets/index-.{8}\.css">)")))
      << html;
  EXPECT_LT(script.position(0), sheet.position(0));
}

TEST(FrontendAssets, main_script_is_stored_within_its_budget) {
  const auto main = matching(std::regex("/assets/index-.{8}\\.js"));
  ASSERT_EQ(main.size(), 1u);
  const std::size_t stored = main.front()->data.size();
  RecordProperty("stored_bytes", static_cast<int>(stored));
  std::printf("main script %.*s: %zu bytes stored (Brotli, quality 11), budget %zu\n",
              static_cast<int>(main.front()->key.size()), main.front()->key.data(), stored, kMainScriptBudget);
  EXPECT_LE(stored, kMainScriptBudget);
}

std::string text_of(std::string_view key) {
  const auto bytes = embedded_asset_store().get(key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// 'sha256-<base64>' of the bytes, as the page's policy lists a script.
std::string policy_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string encoded(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  return "'sha256-" + encoded + "'";
}

// The table carries exactly the files of the output folder the program is built
// from, each under "/" + its path there.
TEST(FrontendAssets, the_table_lists_every_file_of_the_shipped_output_folder) {
  const std::filesystem::path dist = VORN_SHIPPED_FRONTEND_DIST;
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.insert("/" + entry.path().lexically_relative(dist).generic_string());
  }
  std::set<std::string> keys;
  for (const AssetEntry& e : embedded_asset_store().entries()) keys.emplace(e.key);
  EXPECT_EQ(keys, files) << dist;
}

// The flag map module and the 71 flag images it names ship whether or not a screen
// of the build imports the map yet, and the policy lets the module run.
TEST(FrontendAssets, the_flag_map_and_its_71_images_are_in_the_table) {
  const auto maps = matching(std::regex("/assets/flag-urls-.{8}\\.js"));
  ASSERT_EQ(maps.size(), 1u);
  const std::string map = text_of(maps.front()->key);
  ASSERT_NE(map.find("FLAG_URLS"), std::string::npos) << "the module lost its export";

  std::set<std::string> named;
  const std::regex image("/assets/[a-z]{2,4}(-[a-z]{2,3})?-[A-Za-z0-9_-]{8}\\.svg");
  for (auto it = std::sregex_iterator(map.begin(), map.end(), image); it != std::sregex_iterator(); ++it) {
    named.insert(it->str());
  }
  std::set<std::string> stored;
  for (const AssetEntry* e : matching(std::regex("/assets/.*\\.svg"))) stored.emplace(e->key);
  EXPECT_EQ(named.size(), 71u);
  EXPECT_EQ(named, stored);
  for (const std::string& key : named) {
    EXPECT_TRUE(text_of(key).starts_with("<svg")) << key;
  }

  const auto hashes = embedded_asset_store().script_hashes_for("/index.html");
  EXPECT_TRUE(std::ranges::any_of(hashes, [&](const auto& h) { return h.text == policy_hash(map); }))
      << "the policy has no hash of " << maps.front()->key;
}

std::size_t stored_total(const std::regex& pattern) {
  std::size_t total = 0;
  for (const AssetEntry* e : matching(pattern)) total += e->data.size();
  return total;
}

TEST(FrontendAssets, style_sheet_and_typefaces_are_stored_within_their_budgets) {
  struct Budget {
    const char* what;
    const char* pattern;
    std::size_t files;
    std::size_t bytes;
  };
  for (const Budget& b : {Budget{"style sheet", "/assets/index-.{8}\\.css", 1, 30 * 1024},
                          Budget{"typefaces", "/assets/.*\\.woff2", 19, 1'300'000}}) {
    const std::regex pattern(b.pattern);
    EXPECT_EQ(matching(pattern).size(), b.files) << b.what;
    const std::size_t stored = stored_total(pattern);
    std::printf("%s: %zu bytes stored, budget %zu\n", b.what, stored, b.bytes);
    EXPECT_LE(stored, b.bytes) << b.what;
  }
}

}  // namespace
