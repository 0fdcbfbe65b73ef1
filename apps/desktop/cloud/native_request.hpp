#pragma once

// The shared road of device-signed native-auth requests: a POST under
// "/v1/auth/native/" through the account-service client, its body capped and
// digested, its proof signed with the device's key, its reply capped at 65536 bytes
// and read strictly. Nothing here retries; every attempt gets a stamp of its own.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "cloud/native_error.hpp"
#include "cloud/native_proof.hpp"
#include "cloud/native_records.hpp"
#include "common/secret.hpp"
#include "device/device_keys.hpp"

namespace vorn::desktop::cloud {

inline constexpr std::size_t kNativeRequestLimit = 16'384;
inline constexpr std::size_t kNativeReplyLimit = 65'536;

struct NativeRequest {
  NativeEndpoint endpoint = NativeEndpoint::Capabilities;
  SecretBytes body;  // the request record, compact JSON; wiped once sent or refused
  std::string device_id;
  std::string install_id;
  std::optional<SecretText> idempotency_key;
  std::vector<SecretText> own_lines;  // the operation's own header lines, after the others
};

// A success reply whose body passed the strict reading (the logout's body is not
// read), or the call's error. `keys`
// and `client` are borrowed for the call.
[[nodiscard]] boost::asio::awaitable<Result<CloudReply, NativeCallError>> send_native_request(
    const CloudClient& client, NativeRequest request, const device::DeviceKeys& keys);

// The grant's install_id, device_id and sign_pub (the padded standard base64 of the
// device's public key) are this device's, checked in that order.
[[nodiscard]] bool grant_matches_device(const NativeGrant& grant, const device::DeviceKeys& keys,
                                        std::string_view install_id, std::string_view device_id);

}  // namespace vorn::desktop::cloud
