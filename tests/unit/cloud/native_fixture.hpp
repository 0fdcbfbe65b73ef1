#pragma once

// Device-signed requests against the account-service stand-in: the device's keys
// made from fixed bytes, registered with the stand-in, which verifies every proof as
// the service does; and the stamp's seams fixed for a test's lifetime.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/native_proof.hpp"
#include "cloud_fixture.hpp"
#include "device/device_keys.hpp"

namespace vorn::desktop::cloud::test {

inline constexpr std::string_view kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kInstallId = "0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10";

// Keys whose signing seed and key-exchange secret are made from `salt`.
inline device::DeviceKeys keys_of(unsigned char salt) {
  std::array<unsigned char, 32> seed{};
  std::array<unsigned char, 32> kx{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<unsigned char>(3 * i + salt);
    kx[i] = static_cast<unsigned char>(5 * i + salt + 1);
  }
  return std::move(*device::DeviceKeys::from_raw("2024-01-01T00:00:00Z", seed, kx));
}

class NativeService : public CloudService {
 protected:
  void SetUp() override {
    CloudService::SetUp();
    server.register_device({std::string(kDeviceId), std::string(kInstallId), device::base64_padded(keys.sign_public())});
  }

  const device::DeviceKeys keys = keys_of(5);
};

// The stamp's seams for the holder's lifetime.
struct FixedStamp {
  FixedStamp(std::optional<std::int64_t> time, std::optional<StampRandomForTests> random) {
    set_stamp_time_for_tests(time);
    set_stamp_random_for_tests(random);
  }
  ~FixedStamp() {
    set_stamp_time_for_tests(std::nullopt);
    set_stamp_random_for_tests(std::nullopt);
  }
  FixedStamp(const FixedStamp&) = delete;
  FixedStamp& operator=(const FixedStamp&) = delete;
};

}  // namespace vorn::desktop::cloud::test
