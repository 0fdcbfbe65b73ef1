#pragma once

// The public identity of the user's device as the daemon hands it to the runtime, and
// the greeting with which a desktop GUI peer opens the native pipe.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"
#include "platform/constants.hpp"
#include "records/tags.hpp"

namespace vorn::records {

// The greeting travels as one native-pipe frame of at most this many bytes; it carries
// a release text of 1 to 524288 bytes, a sums text of 1 to 131072 and a signature of
// 1 to 8192, which the release verification bounds.
inline constexpr std::size_t kHelloFrameLimit = 716800;
// The answer, as the GUI peer reads it.
inline constexpr std::size_t kHelloAckFrameLimit = 16384;

struct Device {
  std::string device_id;
  std::string sign_pub;
  std::string kx_pub;
  std::string hw_hash;
  std::string platform;
  std::string app_version;

  // Read with all six required; written (serialize_device) as one compact object,
  // the six members in declared order.
  VORN_JSON_RECORD(Device);

  // All six texts byte for byte.
  friend bool operator==(const Device&, const Device&) = default;
};

[[nodiscard]] inline std::string serialize_device(const Device& device) { return device.to_json(); }

// The forms the runtime requires before it keeps a device, in this order: device_id
// of 26 A-Z/2-7; sign_pub, then kx_pub, canonical padded base64 of 32 bytes; hw_hash
// of 64 lower-case hexadecimal digits; platform exactly `platform_word` (the host's
// own platform word). app_version is not checked. Fails with "runtime unavailable".
[[nodiscard]] Result<void> check_device_form(const Device& device,
                                             std::string_view platform_word = platform::kPlatformWord);

struct Hello {
  std::string schema;
  std::string gui_path;  // a file-system path as it stands; the release verification checks it
  std::string release;
  std::string sums;
  std::string signature;

  VORN_JSON_RECORD(Hello);

  friend bool operator==(const Hello&, const Hello&) = default;
};

// The runtime's answer to a GUI peer's greeting: the identity of the prepared daemon
// and the device on whose behalf the peer's requests will run.
struct HelloAck {
  std::string schema;  // "vorn-gui-peer/v1"
  std::string install_id;
  std::string generation;
  std::string home;
  Device device;

  // Written as one compact object in declared order, device nested in its own form.
  VORN_JSON_RECORD(HelloAck);

  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

}  // namespace vorn::records
