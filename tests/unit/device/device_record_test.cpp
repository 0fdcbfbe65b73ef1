// The hand-over's device record: each field held to the receiving side's rule over
// an identity made in the test, the texts made for a refused record wiped.

#include "device_identity/device_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hardware_fixture.hpp"
#include "key_fixture.hpp"
#include "secret_releases.hpp"

namespace vorn::desktop::device {
namespace {

// Builds a device record from an identity made of fixed key bytes and compares it field by field,
// then breaks one field at a time and expects the build to end in a key conflict. The defaults of
// made() are an accepted set, so a refused case points at the one argument it changes. The last
// test lets the build fail late and looks in the released buffers for the texts made before that
// point.
constexpr std::string_view kDeviceId = "4IMNAHXMIOWBNKGPVMNQTSP2UM";

struct Made {
  DeviceIdentity identity;
  std::string app_version;

  // The store is default-made and the optional and the pointer are empty, so a successful build
  // shows that the record needs no more than the identity, its keys and the app version.
  [[nodiscard]] DeviceContext context() const {
    return DeviceContext{SecretStore{}, std::nullopt, nullptr, identity, identity.keys, app_version};
  }
};

Made made(std::string device_id = std::string(kDeviceId), std::string hw_hash = kHwHash,
          std::string app_version = "0.3.21") {
  return Made{DeviceIdentity{"", std::move(hw_hash), std::move(device_id), test::keys_of(0x11, 0x22)},
              std::move(app_version)};
}

TEST(DeviceRecord, the_record_carries_the_identity_both_public_keys_the_platform_and_the_guard) {
  const Made m = made();
  const auto device = build_device_identity(m.context());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_id.view(), kDeviceId);
  EXPECT_EQ(device->sign_pub.view(), base64_padded(m.identity.keys.sign_public()));
  EXPECT_EQ(device->kx_pub.view(), base64_padded(*m.identity.keys.kx_public()));
  EXPECT_EQ(device->hw_hash.view(), kHwHash);
  EXPECT_EQ(device->app_version.view(), "0.3.21");
  EXPECT_EQ(device->platform, cloud::NativePlatform::Linux);
  EXPECT_TRUE(device->kx_guard);
  // Base64 turns 3 bytes into 4 characters: 44 characters are 11 groups, or 33 bytes, and a single
  // '=' takes one off, which leaves a 32-byte key.
  for (const SecretText* key : {&device->sign_pub, &device->kx_pub}) {
    EXPECT_EQ(key->size(), 44U);
    EXPECT_TRUE(key->view().ends_with("=") && !key->view().ends_with("=="));
  }
}

TEST(DeviceRecord, a_field_that_breaks_its_wire_rule_is_a_key_conflict) {
  // The lengths sit right at the limits, 63 digits for the hash and 64 against 65 bytes for the
  // version. The accepted version uses '~' and a blank, the two ends of printable ASCII.
  const struct {
    const char* name;
    Made m;
    bool accepted;
  } cases[] = {
      {"a lower-case letter in the device id", made("4iMNAHXMIOWBNKGPVMNQTSP2UM"), false},
      {"a 1 in the device id", made("1IMNAHXMIOWBNKGPVMNQTSP2UM"), false},
      {"an hw_hash of 63 digits", made(std::string(kDeviceId), kHwHash.substr(1)), false},
      {"an upper-case digit in the hw_hash", made(std::string(kDeviceId), "A" + kHwHash.substr(1)), false},
      {"an empty app version", made(std::string(kDeviceId), kHwHash, ""), false},
      {"an app version of 65 bytes", made(std::string(kDeviceId), kHwHash, std::string(65, 'v')), false},
      {"a non-ASCII app version", made(std::string(kDeviceId), kHwHash, "0.3.21-\xc3\xa9"), false},
      {"an app version of 64 printable bytes", made(std::string(kDeviceId), kHwHash, std::string(63, '~') + " "),
       true},
  };
  for (const auto& c : cases) {
    const auto device = build_device_identity(c.m.context());
    if (c.accepted) {
      ASSERT_TRUE(device) << c.name;
      EXPECT_EQ(device->app_version.view(), c.m.app_version) << c.name;
    } else {
      ASSERT_FALSE(device) << c.name;
      EXPECT_EQ(device.error(), native_transport::NativeErrorCode::DeviceKeyConflict) << c.name;
    }
  }
}

TEST(DeviceRecord, a_refused_record_wipes_the_texts_made_before_the_refusal) {
  const Made m = made(std::string(kDeviceId), kHwHash, "");
  // The expected texts are worked out from the keys beforehand, since a refused build returns no
  // record to take them from.
  const std::string sign_pub = base64_padded(m.identity.keys.sign_public());
  const std::string kx_pub = base64_padded(*m.identity.keys.kx_public());
  const vorn::test::ReleasedTexts releases;
  ASSERT_FALSE(build_device_identity(m.context()));
  // Everything made before the app version was refused went through the wiping release.
  EXPECT_TRUE(releases.wiped(kDeviceId));
  EXPECT_TRUE(releases.wiped(sign_pub));
  EXPECT_TRUE(releases.wiped(kx_pub));
  EXPECT_TRUE(releases.wiped(kHwHash));
  // These are raw key bytes and may hold a zero, so the view takes its length from the key.
  const PublicKey& raw = m.identity.keys.sign_public();
  EXPECT_TRUE(releases.wiped(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())))
      << "the bytes decoded back from sign_pub";
}

}  // namespace
}  // namespace vorn::desktop::device
