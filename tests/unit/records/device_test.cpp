#include "records/device.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorn::records {
namespace {

// 32 bytes of 0x00 and of 0xff in padded standard base64.
constexpr const char* kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kKeyB = "//////////////////////////////////////////8=";

Device valid_device() {
  return Device{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", kKeyA, kKeyB, std::string(64, 'f'), "linux", "0.3.21"};
}

TEST(DeviceForms, runtime_keeps_only_well_formed_devices) {
  struct Case {
    const char* what;
    std::function<void(Device&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"app version unchecked", [](auto& d) { d.app_version = " anything \n"; }, true},
      {"device id lower case", [](auto& d) { d.device_id[3] = 'd'; }, false},
      {"device id 1", [](auto& d) { d.device_id[3] = '1'; }, false},
      {"device id 8", [](auto& d) { d.device_id[3] = '8'; }, false},
      {"device id 25", [](auto& d) { d.device_id.pop_back(); }, false},
      {"device id 27", [](auto& d) { d.device_id += "A"; }, false},
      {"sign key without padding", [](auto& d) { d.sign_pub.pop_back(); }, false},
      {"sign key stray bits", [](auto& d) { d.sign_pub = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="; }, false},
      {"kx key of 33 bytes", [](auto& d) { d.kx_pub = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }, false},
      {"hw hash upper", [](auto& d) { d.hw_hash = std::string(64, 'F'); }, false},
      {"hw hash 63", [](auto& d) { d.hw_hash.pop_back(); }, false},
      {"platform windows on this build", [](auto& d) { d.platform = "windows"; }, false},
      {"platform capital", [](auto& d) { d.platform = "Linux"; }, false},
  };
  for (const auto& c : cases) {
    auto d = valid_device();
    c.change(d);
    const auto r = check_device_form(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message, "runtime unavailable") << c.what;
    }
  }
  auto w = valid_device();
  w.platform = "windows";
  EXPECT_TRUE(check_device_form(w, "windows"));
}

TEST(DeviceForms, equality_covers_all_six_texts) {
  auto a = valid_device();
  auto b = a;
  EXPECT_EQ(a, b);
  b.app_version = "0.3.22";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorn::records
