/*
 * Separates two stages for device records: reading, which judges the JSON shape, and
 * check_device_form, which judges the texts themselves. An id such as "abc" therefore reads
 * without error, although the form check refuses an id with a lower-case letter. The form table
 * spoils a good record one field at a time, and the reading table runs each text through the
 * reader for its type and compares the failure message, with an empty message for text that reads.
 * The last test fixes the exact output of the writers.
 */
#include "records/device.hpp"

#include "read_helpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorn::records {
namespace {

// 32 bytes of 0x00 and of 0xff in padded standard base64.
constexpr const char* kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// The last character before the padding is 8 and not a slash: 43 characters carry 258 bits for a
// key of 256, so the two spare bits must be zero, and 8 stands for 111100.
constexpr const char* kKeyB = "//////////////////////////////////////////8=";

// The rows below rely on this record being good in each field, so that the single change a row
// makes is the sole reason for a refusal.
Device valid_device() {
  return Device{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", kKeyA, kKeyB, std::string(64, 'f'), "linux", "0.3.21"};
}

TEST(DeviceForms, runtime_keeps_only_well_formed_devices) {
  struct Case {
    const char* what;
    std::function<void(Device&)> change;
    bool ok;
  };
  // Index 3 of the id holds D, so the lower-case row changes nothing but case. The stray-bits key
  // ends in B, 000001, which sets a bit that 32 bytes leave unused, and the 33-byte key has 44
  // characters with no padding. The first app version row shows that this field may hold blanks
  // and line feeds.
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
    // With one argument the platform is held against that of the build, so this table expects a
    // Linux build.
    const auto r = check_device_form(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      // The message is the same whichever field was refused, so the row name is what tells a
      // failing row apart.
      EXPECT_EQ(r.error().message, "runtime unavailable") << c.what;
    }
  }
  auto w = valid_device();
  w.platform = "windows";
  // The second argument takes the place of the build's platform, which lets the record refused
  // above pass.
  EXPECT_TRUE(check_device_form(w, "windows"));
}

TEST(DeviceForms, equality_covers_all_six_texts) {
  auto a = valid_device();
  auto b = a;
  EXPECT_EQ(a, b);
  // The form check ignores this text, but equality must not: 0.3.21 and 0.3.22 make two different
  // devices.
  b.app_version = "0.3.22";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorn::records

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

TEST(DeviceReading, device_hello_and_ack_read_strictly) {
  const std::string device =
      R"({"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","sign_pub":"s","kx_pub":"k","hw_hash":"h","platform":"linux",)"
      R"("app_version":"0.3.21"})";
  // In a raw literal the backslash and n stay two characters, so the reader has to decode them as
  // a JSON escape. The release member is a string that holds braces, not an object.
  const std::string hello = R"({"schema":"vorn-gui-peer/v1","gui_path":"/usr/bin/vorn_desktop","release":"{}",)"
                            R"("sums":"x  y\n","signature":"untrusted comment: a\n"})";
  struct Case {
    const char* what;
    // A plain function pointer lets readers for three record types share one table.
    std::string (*read)(std::string_view);
    std::string text;
    std::string message;
  };
  // The guard row cuts the closing brace off the good text and appends a member before closing it
  // again. The bad UTF-8 row needs an ordinary literal, since raw ones keep \x as text; there c3
  // opens a two-byte sequence that the parenthesis cannot complete.
  const Case cases[] = {
      {"device", text_failure<Device>, device, ""},
      {"device with a guard", text_failure<Device>,
       device.substr(0, device.size() - 1) + R"(,"kx_guard":false})",
       "unknown field `kx_guard`, expected one of `device_id`, `sign_pub`, `kx_pub`, `hw_hash`, `platform`, "
       "`app_version`"},
      {"device lower-case id reads", text_failure<Device>, R"(["abc","s","k","h","p","v"])", ""},
      {"device array of five", text_failure<Device>, R"(["abc","s","k","h","p"])",
       "invalid length 5, expected struct Device with 6 elements"},
      {"hello", text_failure<Hello>, hello, ""},
      {"hello other schema reads", text_failure<Hello>, R"(["vorn-gui-peer/v2","/p","r","s","g"])", ""},
      {"hello path a number", text_failure<Hello>, R"({"schema":"s","gui_path":5,"release":"r","sums":"s","signature":"g"})",
       "invalid type: integer `5`, expected a string"},
      {"hello bad utf-8 in release", text_failure<Hello>,
       "{\"schema\":\"s\",\"gui_path\":\"/p\",\"release\":\"\xc3(\",\"sums\":\"s\",\"signature\":\"g\"}",
       "invalid unicode code point"},
      {"hello array of four", text_failure<Hello>, R"(["s","/p","r","s"])",
       "invalid length 4, expected struct Hello with 5 elements"},
      {"ack", text_failure<HelloAck>, R"({"schema":"vorn-gui-peer/v1","install_id":"i","generation":"g","home":"/h",)"
                                       R"("device":)" + device + "}", ""},
      {"ack with extra key", text_failure<HelloAck>,
       R"({"schema":"s","install_id":"i","generation":"g","home":"/h","device":)" + device + R"(,"x":1})",
       "unknown field `x`, expected one of `schema`, `install_id`, `generation`, `home`, `device`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.what;

  // The same five members in reverse order must give an equal record, so object members are
  // matched by name and not by position.
  const auto shuffled = Hello::from_json(R"({"signature":"untrusted comment: a\n","sums":"x  y\n","release":"{}",)"
                                         R"("gui_path":"/usr/bin/vorn_desktop","schema":"vorn-gui-peer/v1"})");
  EXPECT_EQ(shuffled, Hello::from_json(hello));
}

TEST(DeviceWriting, serialized_in_declared_order) {
  // Six different letters make two swapped fields visible in the output.
  const Device d{"A", "B", "C", "D", "E", "F"};
  EXPECT_EQ(serialize_device(d),
            R"({"device_id":"A","sign_pub":"B","kx_pub":"C","hw_hash":"D","platform":"E","app_version":"F"})");
  const HelloAck ack{"vorn-gui-peer/v1", "I", "G", "/h", d};
  // The device goes in as a nested object, byte for byte what serialize_device writes, and not as
  // a quoted string.
  EXPECT_EQ(ack.to_json(), R"({"schema":"vorn-gui-peer/v1","install_id":"I","generation":"G","home":"/h","device":)" +
                               serialize_device(d) + "}");
}

}  // namespace
}  // namespace vorn::records
