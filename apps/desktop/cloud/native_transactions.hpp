#pragma once

// The four device-signed requests of a browser sign-in transaction: create, poll,
// redeem and cancel. Each call sends at most one request, never retries, and hands a
// reply back only after every check against its request: the identifiers it names
// are the request's, and a redeemed grant is the desktop's own for this
// installation, device and signing key. A reply with the success status that cannot
// be read is `Unexpected` with that status; one that fails a check is `Unexpected`
// with 200, its texts wiped. The client, the device's keys and the request are
// borrowed for the call and never changed.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "cloud/cloud_client.hpp"
#include "cloud/native_error.hpp"
#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/device_keys.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

enum class NativeClientKind { Desktop, Cli };  // "desktop", "cli"

// Request bodies: compact, keys in declared order, values not checked (the caller
// builds them from the installation, the device and earlier replies).

// {"protocol":"vorn-native-auth/v2", request_id, install_id, client, device,
// device_name, expected_account_id (null when none)}.
struct NativeCreateRequest {
  SecretText request_id;  // also the idempotency key
  SecretText install_id;
  NativeClientKind client = NativeClientKind::Desktop;
  NativeTargetDevice device;  // its keys must be the device's own
  SecretText device_name;
  std::optional<SecretText> expected_account_id;

  void serialize(SecretBytes& out) const;
};

struct NativePollRequest {
  SecretText transaction_id;
  SecretText install_id;
  SecretText device_id;
  SecretText transaction_code;

  void serialize(SecretBytes& out) const;
};

// The poll request's four keys, then redemption_id (also the idempotency key).
struct NativeRedeemRequest {
  NativePollRequest transaction;
  SecretText redemption_id;

  void serialize(SecretBytes& out) const;
};

// The poll request's four keys, then cancel_id (also the idempotency key).
struct NativeCancelRequest {
  NativePollRequest transaction;
  SecretText cancel_id;

  void serialize(SecretBytes& out) const;
};

// Reply records, read after the strict reading of the body. A failed read wipes
// every text read so far.

// All four keys required; unknown keys skipped.
struct NativeCreateReplyV2 {
  SecretText transaction_id;    // UUID
  SecretText transaction_code;  // secret43
  SecretText expires_at;        // UTC time
  SecretText user_code;         // two groups of five joined by "-"

  [[nodiscard]] static Result<NativeCreateReplyV2, ReadError> deserialize(json::PullReader& reader);
};

// "pending" … "redeemed"; any other text is Unrecognised and does not fail the read.
enum class NativePollStatus { Pending, Approved, Denied, Cancelled, Expired, Redeemed, Unrecognised };

// Status required, transaction_id optional (null: none); unknown keys skipped.
struct NativePollReplyV2 {
  NativePollStatus status = NativePollStatus::Unrecognised;
  std::optional<SecretText> transaction_id;  // UUID

  [[nodiscard]] static Result<NativePollReplyV2, ReadError> deserialize(json::PullReader& reader);
};

// protocol "vorn-native-auth/v2", transaction_id, redemption_id, status "active" and
// grant, all required; an unknown key fails the read.
struct NativeRedeemReplyV2 {
  SecretText transaction_id;  // UUID
  SecretText redemption_id;   // UUID
  NativeGrant grant;

  [[nodiscard]] static Result<NativeRedeemReplyV2, ReadError> deserialize(json::PullReader& reader);
};

// transaction_id optional (null: none); unknown keys skipped.
struct NativeCancelReplyV2 {
  std::optional<SecretText> transaction_id;  // UUID

  [[nodiscard]] static Result<NativeCancelReplyV2, ReadError> deserialize(json::PullReader& reader);
};

// The earlier cancel reply: transaction_id, then status "cancelled", both required;
// an unknown key fails the read.
struct NativeCancelReply {
  SecretText transaction_id;  // UUID

  [[nodiscard]] static Result<NativeCancelReply, ReadError> deserialize(json::PullReader& reader);
};

// Endpoint 1, 200 or 201. The device's sign_pub and kx_pub are checked against
// `keys` first: a mismatch is `Build` with nothing sent.
[[nodiscard]] boost::asio::awaitable<Result<NativeCreateReplyV2, NativeCallError>> create_native_transaction(
    const CloudClient& client, const device::DeviceKeys& keys, const NativeCreateRequest& request);

// Endpoint 2, no idempotency key; a transaction_id in the reply must be the request's.
[[nodiscard]] boost::asio::awaitable<Result<NativePollReplyV2, NativeCallError>> poll_native_transaction(
    const CloudClient& client, const device::DeviceKeys& keys, const NativePollRequest& request);

// Endpoint 3; the reply's ids must be the request's and its grant the desktop's
// ("vorn-shell") for this installation, device and signing key.
[[nodiscard]] boost::asio::awaitable<Result<NativeRedeemReplyV2, NativeCallError>> redeem_native_transaction(
    const CloudClient& client, const device::DeviceKeys& keys, const NativeRedeemRequest& request);

// Endpoint 5; `legacy_reply` reads the earlier reply form. A transaction_id in the
// reply must be the request's.
[[nodiscard]] boost::asio::awaitable<Result<void, NativeCallError>> cancel_native_transaction(
    const CloudClient& client, const device::DeviceKeys& keys, const NativeCancelRequest& request,
    bool legacy_reply);

}  // namespace vorn::desktop::cloud
