#pragma once

// The public identity of the user's device as the daemon hands it to the runtime, and
// the greeting with which a desktop GUI peer opens the native pipe.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/constants.hpp"
#include "records/tags.hpp"

namespace vorn::records {

struct Device {
  std::string device_id;
  std::string sign_pub;
  std::string kx_pub;
  std::string hw_hash;
  std::string platform;
  std::string app_version;

  // All six texts byte for byte.
  friend bool operator==(const Device&, const Device&) = default;
};

// The forms the runtime requires before it keeps a device, in this order: device_id
// of 26 A-Z/2-7; sign_pub, then kx_pub, canonical padded base64 of 32 bytes; hw_hash
// of 64 lower-case hexadecimal digits; platform exactly `platform_word` (the host's
// own platform word). app_version is not checked. Fails with "runtime unavailable".
[[nodiscard]] Result<void> check_device_form(const Device& device,
                                             std::string_view platform_word = platform::kPlatformWord);

struct Hello {
  std::string schema;
  std::filesystem::path gui_path;  // taken from the text as it stands, checked by the release verification
  std::string release;
  std::string sums;
  std::string signature;

  friend bool operator==(const Hello&, const Hello&) = default;
};

}  // namespace vorn::records
