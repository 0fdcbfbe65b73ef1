/*
 * Tests how build_app_context fills an AppContext from constants compiled into the program and an
 * asset store passed in by the caller. The other tests cover what goes with it: the window icon as
 * raw RGBA pixels, the same icon in several sizes, and the strict version parser that the package
 * information is checked against.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <vorn/version.hpp>

#include "dist_files.hpp"

namespace vorn::desktop::context {
namespace {

TEST(AppContext, is_filled_from_the_program_literals) {
  AppContext ctx;
  ASSERT_TRUE(build_app_context(ctx, vorn::test::fixture_asset_store()));

  EXPECT_EQ(ctx.config.identifier, kIdentifier);
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  EXPECT_EQ(ctx.config.windows[0].label, "main");

  EXPECT_EQ(ctx.package_info.name, "Vorn");
  EXPECT_EQ(ctx.package_info.package_name, "vorn-desktop");
  EXPECT_EQ(ctx.package_info.authors, "");
  EXPECT_EQ(ctx.package_info.description.size(), 55u);
  EXPECT_NE(ctx.package_info.description.find("vornd"), std::string::npos);
  // A version change has to update this literal as well: the next line compares the same field
  // with the parsed vorn::kVersion, so both must agree.
  EXPECT_EQ(ctx.package_info.version, (SemanticVersion{0, 3, 21, "", ""}));
  EXPECT_EQ(ctx.package_info.version, *parse_semantic_version(vorn::kVersion));

  // An exact count, so adding or removing a permission fails here until the number is adjusted.
  EXPECT_EQ(ctx.permissions.allowed.size(), 99u);
  EXPECT_TRUE(ctx.permissions.denied.empty());
}

TEST(AppContext, owns_its_copy_of_the_asset_store) {
  AppContext ctx;
  {
    // A local store that is destroyed before the lookup below. The context must have kept its own,
    // or ctx.assets would point to a dead object.
    AssetStore local = vorn::test::fixture_asset_store();
    ASSERT_TRUE(build_app_context(ctx, local));
  }
  ASSERT_NE(ctx.assets, nullptr);
  const auto files = vorn::test::read_dist(VORN_TEST_FIXTURE_DIST);
  EXPECT_EQ(ctx.assets->get("/about.html"), files.at("/about.html"));
}

TEST(AppContext, default_icon_is_32_by_32_rgba_program_data) {
  const IconImage icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Equal addresses from two calls show that the pixels are shared data, so the view in `icon`
  // stays valid.
  EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data()) << "referenced, not copied";
  // Pixels are stored row by row with four bytes each, alpha last. For (16, 4) the index is (4 *
  // 32 + 16) * 4 + 3 = 579.
  auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0) << "rounded corner is transparent";
  EXPECT_EQ(alpha(16, 4), 255);
  EXPECT_EQ(alpha(4, 16), 255);
  // The letter is lighter than the background at the bottom of the "V".
  const auto red = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_GT(red(16, 22), red(16, 28));
}

TEST(AppContext, carries_the_icon_in_every_size_from_one_image) {
  const auto images = app_icon_images();
  // Image i belongs to size i, so the two lists must have the same length and order.
  ASSERT_EQ(images.size(), kAppIconSizes.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto size = static_cast<std::uint32_t>(kAppIconSizes[i]);
    const IconImage& icon = images[i];
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    ASSERT_EQ(icon.rgba.size(), std::size_t{size} * size * 4);
    auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon.rgba[(y * size + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << size << " px: the rounded corner is transparent";
    // Scales with the image: at 32 pixels it is (4, 16), a point also checked on the default icon,
    // near the left edge at half height.
    EXPECT_EQ(alpha(size / 8, size / 2), 255) << size << " px";
  }
  // The default icon is the third image itself, so the 32-pixel size has to stay at index 2.
  EXPECT_EQ(default_window_icon().rgba.data(), images[2].rgba.data());
}

TEST(SemanticVersion, parses_strictly) {
  // An empty `expected` marks text that must be refused. Exactly three numbers are required,
  // without a leading zero or a `v`, and whatever follows `-` or `+` may not be empty, nor may a
  // part between dots.
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> expected;
  } cases[] = {
      {"0.3.21", SemanticVersion{0, 3, 21, "", ""}},
      {"1.2.3-beta.1+build.5", SemanticVersion{1, 2, 3, "beta.1", "build.5"}},
      {"10.0.0", SemanticVersion{10, 0, 0, "", ""}},
      {"0.3", std::nullopt},
      {"0.3.21.1", std::nullopt},
      {"01.3.21", std::nullopt},
      {"0.3.x", std::nullopt},
      {"0.3.21-", std::nullopt},
      {"0.3.21+", std::nullopt},
      {"0.3.21-a..b", std::nullopt},
      {"", std::nullopt},
      {"v0.3.21", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_semantic_version(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace
}  // namespace vorn::desktop::context
