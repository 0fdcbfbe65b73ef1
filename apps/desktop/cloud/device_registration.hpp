#pragma once

// The registration of this installation with the account service (POST
// "/v1/devices") and the service's record of a registered device. That record is
// the account service's, not the runtime's device record, which has other fields.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_client.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

inline constexpr std::string_view kDevicesPath = "/v1/devices";

// The installation's public description.
struct DeviceRegistration {
  std::string device_id;    // 26 base32 characters
  std::string sign_pub;     // Ed25519 public key, padded standard base64
  std::string kx_pub;       // X25519 public key, padded standard base64
  std::string hw_hash;      // 64 lower-case hexadecimal digits
  std::string platform;     // the operating-system word
  std::string app_version;  // the program's version text
  bool kx_guard = false;    // written only when set
};

// The object in its declared key order (not sorted), kx_guard last and only as true;
// also the "device" value of the sign-up body.
void serialize_device_registration(const DeviceRegistration& registration, SecretBytes& out);

// The account service's device: each value checked for its JSON type only, the
// times kept as the service wrote them. The device commands and the account reply
// write it back as device_id, platform, app_version, first_seen, last_seen,
// free_workspace_id, hw_hash, an absent value as null.
struct Device {
  std::string device_id;
  std::string platform;
  std::string app_version;
  std::string first_seen;
  std::string last_seen;
  std::optional<std::string> hw_hash;            // missing or null: none
  std::optional<std::string> free_workspace_id;  // missing or null: none

  [[nodiscard]] static Result<Device, json::RecordParseError> deserialize(json::PullReader& reader);
  void serialize(std::string& out) const;
  friend bool operator==(const Device&, const Device&) = default;
};

// The one record of a device of the account, read and written.
using AccountDevice = Device;

// The reply of POST "/v1/devices".
struct DeviceReply {
  Device device;

  [[nodiscard]] static Result<DeviceReply, json::RecordParseError> deserialize(json::PullReader& reader);
};

// Registers the device and gives the service's record of it; nothing is retried or
// stored. Every error names the path "/v1/devices".
[[nodiscard]] boost::asio::awaitable<Result<Device, CloudError>> register_device(
    const CloudClient& client, std::optional<SecretText> bearer, DeviceRegistration registration);

}  // namespace vorn::desktop::cloud
