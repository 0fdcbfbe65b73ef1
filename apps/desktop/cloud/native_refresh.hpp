#pragma once

// The native grant refresh and the records of a refresh or a sign-out, as sent and
// as kept while in progress. One serializer per request makes both the body sent and
// the body kept, so a repeated attempt sends the same bytes with the same
// idempotency key. Readers take each key exactly once, refuse an unknown key, check
// each text by its rule ("invalid native wire value") and wipe every text read when
// a read fails.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "cloud/cloud_client.hpp"
#include "cloud/native_error.hpp"
#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/device_keys.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

// grant_id, audience, install_id, device_id, refresh, rotation_id (the idempotency key).
struct NativeRefreshRequest {
  SecretText grant_id;  // UUID
  NativeAudience audience = NativeAudience::Shell;
  SecretText install_id;   // UUID
  SecretText device_id;    // base32 id
  SecretText refresh;      // secret43
  SecretText rotation_id;  // UUID

  [[nodiscard]] static Result<NativeRefreshRequest, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const NativeRefreshRequest&, const NativeRefreshRequest&) = default;
};

// The same keys, logout_id (the idempotency key) in place of rotation_id.
struct NativeLogoutRequest {
  SecretText grant_id;
  NativeAudience audience = NativeAudience::Shell;
  SecretText install_id;
  SecretText device_id;
  SecretText refresh;
  SecretText logout_id;

  [[nodiscard]] static Result<NativeLogoutRequest, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const NativeLogoutRequest&, const NativeLogoutRequest&) = default;
};

struct NativeRefreshReply {
  SecretText rotation_id;  // UUID
  NativeGrant grant;

  [[nodiscard]] static Result<NativeRefreshReply, ReadError> deserialize(json::PullReader& reader);
};

// A refresh in progress: the request, the exact body sent for it, and when it began.
struct NativeRotation {
  NativeRefreshRequest request;
  SecretText body;
  std::uint64_t started_at_s = 0;

  // The request with the body its serializer makes.
  [[nodiscard]] static NativeRotation begin(NativeRefreshRequest request, std::uint64_t started_at_s);
  // Null (none in progress) or one object.
  [[nodiscard]] static Result<std::optional<NativeRotation>, ReadError> deserialize(json::PullReader& reader);
  // {"request":…,"body":…,"started_at_s":…}
  void serialize(SecretBytes& out) const;
  friend bool operator==(const NativeRotation&, const NativeRotation&) = default;
};

// A sign-out in progress: the request and the exact body sent for it.
struct NativeRevocation {
  NativeLogoutRequest request;
  SecretText body;

  [[nodiscard]] static NativeRevocation begin(NativeLogoutRequest request);
  [[nodiscard]] static Result<std::optional<NativeRevocation>, ReadError> deserialize(json::PullReader& reader);
  // {"request":…,"body":…}
  void serialize(SecretBytes& out) const;
  friend bool operator==(const NativeRevocation&, const NativeRevocation&) = default;
};

// "revocation":null, or "revocation":{"request":…,"body":…}.
void write_revocation_field(SecretBytes& out, const std::optional<NativeRevocation>& revocation);

// Endpoint 6, idempotency key rotation_id, 200 only. The reply is handed back only
// when it names the request's rotation, grant and audience and the grant is this
// device's; otherwise `Unexpected` with 200, the reply's texts wiped.
[[nodiscard]] boost::asio::awaitable<Result<NativeRefreshReply, NativeCallError>> refresh_native_grant(
    const CloudClient& client, const NativeRefreshRequest& request, const device::DeviceKeys& keys);

}  // namespace vorn::desktop::cloud
