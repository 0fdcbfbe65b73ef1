// The daemon's device read from a HelloAck in its object and array forms with each
// field's rule, and the code of a daemon's error reply to a hand-over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "native_transport/native_device.hpp"

namespace {

using namespace vorn::desktop::native_transport;

const std::string kId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// 44 characters of base64 with one padding sign, which is the length of an encoded 32-byte key.
const std::string kKey = std::string(43, 'A') + "=";
const std::string kHash(64, 'c');

// `platform` goes in as raw JSON, so a caller brings its own quotes or braces, and `extra` has to
// start with its comma.
std::string object_form(const std::string& platform, const std::string& extra = "") {
  return R"({"device_id":")" + kId + R"(","sign_pub":")" + kKey + R"(","kx_pub":")" + kKey + R"(","hw_hash":")" +
         kHash + R"(","platform":)" + platform + R"(,"app_version":"1.2.3")" + extra + "}";
}

std::optional<NativeTargetDevice> read(const std::string& text) {
  const auto value = vorn::json::parse_json_value(text);
  // Text that does not parse fails the test here. Otherwise a typing error in a refused case would
  // pass as a device that was rightly turned down.
  EXPECT_TRUE(value) << text;
  return value ? read_native_device(*value) : std::nullopt;
}

TEST(NativeDevice, both_forms_are_read_with_the_platform_as_text_or_a_one_key_object) {
  struct Case {
    std::string text;
    NativePlatform platform;
    bool kx_guard;
  };
  // The array form goes by position: id, signing key, kx key, hash, platform, version, then an
  // optional guard. Six elements leave `kx_guard` false, and the seventh sets it. In the object
  // form a missing `kx_guard` is false too.
  const std::vector<Case> cases = {
      {object_form(R"("linux")"), NativePlatform::Linux, false},
      {object_form(R"("windows")", R"(,"kx_guard":true)"), NativePlatform::Windows, true},
      {object_form(R"({"windows":null})"), NativePlatform::Windows, false},
      {object_form(R"({"linux":null})", R"(,"kx_guard":false)"), NativePlatform::Linux, false},
      {R"([")" + kId + R"(",")" + kKey + R"(",")" + kKey + R"(",")" + kHash + R"(","linux","1.2.3"])",
       NativePlatform::Linux, false},
      {R"([")" + kId + R"(",")" + kKey + R"(",")" + kKey + R"(",")" + kHash + R"(",{"windows":null},"1.2.3",true])",
       NativePlatform::Windows, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto device = read(c.text);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device_id, kId);
    EXPECT_EQ(device->sign_pub, kKey);
    EXPECT_EQ(device->hw_hash, kHash);
    EXPECT_EQ(device->app_version, "1.2.3");
    EXPECT_EQ(device->platform, c.platform);
    EXPECT_EQ(device->kx_guard, c.kx_guard);
  }
}

TEST(NativeDevice, a_missing_field_another_type_or_a_rejected_value_is_no_device) {
  // Each of these texts starts as a valid object and has one value spoiled, so a refusal can be
  // put down to that value.
  std::string upper_hash = object_form(R"("linux")");
  upper_hash.replace(upper_hash.find(kHash), 64, std::string(64, 'C'));
  std::string short_id = object_form(R"("linux")");
  // Dropping the first letter leaves 25 characters where 26 are needed.
  short_id.replace(short_id.find(kId), 26, kId.substr(1));
  std::string lower_id = object_form(R"("linux")");
  lower_id.replace(lower_id.find(kId), 1, "a");
  std::string short_key = object_form(R"("linux")");
  // The search stops at the first key, so `sign_pub` is spoiled and `kx_pub` stays valid. The new
  // text still has 44 characters but decodes to 31 bytes, so a check of the text length alone
  // would let it through.
  short_key.replace(short_key.find(kKey), 44, std::string(42, 'A') + "==");
  // The platform object must have one key whose value is null, so a 1 or a second key is refused.
  // The closing array has five elements and lacks the version.
  const std::vector<std::string> refused = {
      "null",
      R"("text")",
      "7",
      upper_hash,
      short_id,
      lower_id,
      short_key,
      object_form(R"({"windows":1})"),
      object_form(R"({"windows":null,"linux":null})"),
      object_form(R"("macos")"),
      object_form(R"("linux")", R"(,"kx_guard":"yes")"),
      R"({"device_id":")" + kId + R"("})",
      R"([")" + kId + R"(",")" + kKey + R"(",")" + kKey + R"(",")" + kHash + R"(","linux"])",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read(text));
  }
}

TEST(DaemonErrorCode, only_one_object_with_a_well_formed_error_text_gives_a_code) {
  // The limits are met from both sides: 64 characters pass and 65 do not, white space after the
  // object passes and other text does not. Capitals, a hyphen, an empty text and a repeated
  // `error` key give no code, even where the JSON can be read.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"error":"device.kx_conflict","message":"x"})", "device.kx_conflict"},
      {" {\"error\":\"auth.native.denied\"}\r\n\t ", "auth.native.denied"},
      {R"({"error":"some_other.code9"})", "some_other.code9"},
      {R"({"error":")" + std::string(64, 'a') + R"("})", std::string(64, 'a')},
      {R"({"error":")" + std::string(65, 'a') + R"("})", std::nullopt},
      {R"({"error":""})", std::nullopt},
      {R"({"error":"Device.kx_conflict"})", std::nullopt},
      {R"({"error":"device-kx"})", std::nullopt},
      {R"({"error":7})", std::nullopt},
      {R"({"message":"no code"})", std::nullopt},
      {R"(["device.kx_conflict"])", std::nullopt},
      {R"({"error":"device.kx_conflict"} x)", std::nullopt},
      {R"({"error":"a","error":"b"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, code] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(daemon_error_code(body), code);
  }
}

}  // namespace
