#pragma once

// Device-signed requests against the account-service stand-in: the device's keys
// made from fixed bytes, registered with the stand-in, which verifies every proof as
// the service does; a grant for that device; and the stamp's seams fixed for a
// test's lifetime.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/native_proof.hpp"
#include "cloud_fixture.hpp"
#include "device/device_keys.hpp"
#include "json_members.hpp"
#include "wire_keys.hpp"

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

// A grant of `audience` for kInstallId, kDeviceId and the signing key of `keys`.
inline Members grant_members(const device::DeviceKeys& keys, const std::string& grant_id,
                             const std::string& audience = "vorn-shell") {
  return {{"grant_id", q(grant_id)},
          {"audience", q(audience)},
          {"account", object({{"id", q("4c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f")}, {"email", q("ann@example.com")}})},
          {"workspace", object({{"id", q("1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b")}, {"name", q("Team Blue")}})},
          {"install_id", q(std::string(kInstallId))},
          {"device_id", q(std::string(kDeviceId))},
          {"sign_pub", q(device::base64_padded(keys.sign_public()))},
          {"access", q("access-token.payload.signature")},
          {"refresh", q(kSecret43)},
          {"access_expires_at", q("2024-02-29T12:00:00.000Z")},
          {"refresh_expires_at", q("2024-03-29T12:00:00.000Z")}};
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
