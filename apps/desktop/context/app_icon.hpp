#pragma once

// The application icon the program carries: one source image drawn at build time in
// every size the desktop asks for, as read-only program data.

#include <array>
#include <cstdint>
#include <span>

namespace vorn::desktop::context {

// Width and height of one image; 4 bytes per pixel (red, green, blue, straight
// alpha), rows top to bottom.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

inline constexpr std::array<int, 6> kAppIconSizes{16, 24, 32, 48, 64, 256};

// The images in the order of kAppIconSizes.
[[nodiscard]] std::span<const IconImage> app_icon_images();

}  // namespace vorn::desktop::context
