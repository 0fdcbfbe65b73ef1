// The front end as the program embeds it: the file layout the asset table and its
// policy rely on, and the main script's stored (compressed) size against its budget.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "context/asset_store.hpp"

namespace {

using vorn::desktop::context::AssetEntry;
using vorn::desktop::context::embedded_asset_store;

constexpr std::size_t kMainScriptBudget = 160 * 1024;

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
  EXPECT_EQ(matching(std::regex("/assets/.*\\.js")).size(),
            1u + matching(std::regex("/assets/flag-urls-.{8}\\.js")).size());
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
