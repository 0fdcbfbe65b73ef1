#pragma once

// Device keys made from fixed bytes, and their record's text.

#include <array>
#include <string>
#include <utility>

#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"

namespace vorn::desktop::device::test {

// The keys whose seed is 32 bytes `seed` and whose key-exchange secret is 32 bytes `kx`.
inline DeviceKeys keys_of(unsigned char seed, unsigned char kx) {
  std::array<unsigned char, 32> a{};
  std::array<unsigned char, 32> b{};
  a.fill(seed);
  b.fill(kx);
  return std::move(*DeviceKeys::from_raw("2024-01-02T03:04:05Z", a, b));
}

inline std::string keys_text(const DeviceKeys& keys) {
  return std::string(write_device_keys_file(*device_keys_to_file(keys)).view());
}

}  // namespace vorn::desktop::device::test
