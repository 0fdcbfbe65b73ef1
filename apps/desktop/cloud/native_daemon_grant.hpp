#pragma once

// The daemon's grant, obtained for the hand-over with the device proof and the
// session's access token as bearer: the one native-auth request that carries
// authorization. The grant is handed back only when it is the daemon's
// ("vorn-daemon") for this installation, device and signing key, and the reply names
// the hand-over's op_id; otherwise `Unexpected` with 200, its texts wiped.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "cloud/cloud_client.hpp"
#include "cloud/native_error.hpp"
#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/device_keys.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

// op_id and grant, each required once; an unknown key fails the read.
struct NativeDaemonGrantReply {
  SecretText op_id;  // UUID
  NativeGrant grant;

  [[nodiscard]] static Result<NativeDaemonGrantReply, ReadError> deserialize(json::PullReader& reader);
};

// The workspace the daemon's session holds, in its hand-over reply.
struct PeerWorkspace {
  SecretText id;  // UUID

  // Null (no workspace) or an object whose unknown keys are skipped.
  [[nodiscard]] static Result<std::optional<PeerWorkspace>, ReadError> deserialize(json::PullReader& reader);
};

// Endpoint 8 with {"protocol":"vorn-native-auth/v2","op_id":…}, idempotency key op_id,
// then "authorization: Bearer " + the access token. Only 200 succeeds. Every argument
// is borrowed until the task ends; nothing runs before the task first does.
[[nodiscard]] boost::asio::awaitable<Result<NativeDaemonGrantReply, NativeCallError>> request_daemon_grant(
    const CloudClient& client, const device::DeviceKeys& keys, const SecretText& op_id,
    const SecretText& access_token, std::string_view device_id, std::string_view install_id);

}  // namespace vorn::desktop::cloud
