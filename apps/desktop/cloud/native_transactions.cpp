/*
 * Carries a native transaction through its calls: create, poll, redeem and cancel. Each call
 * passes its request record to send_record with the device and install ids and reads the reply
 * into a record; all but create then compare the ids found there with those sent.
 * NativePollRequest holds the identifying fields, which redeem and cancel reuse. Errors from
 * sending or reading are passed on, and a reply about another transaction becomes the mismatch
 * error.
 */
#include "cloud/native_transactions.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "cloud/native_call.hpp"
#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "cloud/wire_text.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace detail;
using Kind = NativeCallError::Kind;

// Written into the create request and, through kProtocolTexts, demanded of the redeem reply, so a
// change here alters both.
constexpr std::string_view kProtocol = "vorn-native-auth/v2";
// Indexed by the numeric value of the request's client, so the order must be that of its
// enumerators.
constexpr std::array<std::string_view, 2> kClientTexts = {"desktop", "cli"};
// A text's position is cast to NativePollStatus, so the order must follow the enumerators:
// "approved" is 1 and "redeemed" is 5.
constexpr std::array<std::string_view, 6> kPollStatusTexts = {"pending", "approved", "denied",
                                                              "cancelled", "expired", "redeemed"};
constexpr std::array<std::string_view, 4> kCreateReplyKeys = {"transaction_id", "transaction_code", "expires_at",
                                                              "user_code"};
constexpr std::array<std::string_view, 2> kPollReplyKeys = {"status", "transaction_id"};
constexpr std::array<std::string_view, 5> kRedeemReplyKeys = {"protocol", "transaction_id", "redemption_id", "status",
                                                              "grant"};
constexpr std::array<std::string_view, 1> kCancelReplyV2Keys = {"transaction_id"};
constexpr std::array<std::string_view, 2> kCancelReplyKeys = {"transaction_id", "status"};
constexpr std::array<std::string_view, 1> kProtocolTexts = {kProtocol};
constexpr std::array<std::string_view, 1> kActiveTexts = {"active"};
constexpr std::array<std::string_view, 1> kCancelledTexts = {"cancelled"};

// A one-value enumeration, which lets read_enumeration serve as the check for a single permitted
// text.
enum class Fixed { Only };

// The value read is dropped and only success is reported. The list passed must hold one text,
// since Fixed has one value.
bool fixed_text(json::PullReader& r, Keys text) {
  return read_enumeration<Fixed>(r, text).has_value();
}

// A UUID, or null for none.
bool optional_uuid(json::PullReader& r, std::optional<SecretText>& out) {
  // Null succeeds and leaves out as the caller made it, which is empty for a fresh reply record.
  if (r.null()) return true;
  if (r.failed()) return false;
  // The text is created before it is read, so a failure can leave out engaged; on false the caller
  // must drop the record.
  return nested(r, deserialize_checked_wire_string, out.emplace());
}

// Redeem and cancel write these same four members first and add their own id as the fifth.
void write_transaction_fields(ObjectWriter& w, const NativePollRequest& request) {
  w.text("transaction_id", request.transaction_id);
  w.text("install_id", request.install_id);
  w.text("device_id", request.device_id);
  w.text("transaction_code", request.transaction_code);
}

// The device's own keys in padded standard base64, compared with those the request names.
bool names_own_keys(const device::DeviceKeys& keys, const NativeTargetDevice& device) {
  // kx_public can yield nothing, and then the device counts as not matching.
  const auto kx = keys.kx_public();
  return kx && device.sign_pub.view() == device::base64_padded(keys.sign_public()) &&
         device.kx_pub.view() == device::base64_padded(*kx);
}

// The transaction id a cancel reply names, if any, in the form asked for.
Result<std::optional<SecretText>, NativeCallError> cancelled_id(const CloudReply& reply, bool legacy_reply) {
  // NativeCancelReply holds a plain id, while the id in NativeCancelReplyV2 may be empty. Both end
  // as an optional, so the caller has one test to make.
  if (legacy_reply) {
    auto record = read_reply<NativeCancelReply>(reply);
    if (!record) return fail(std::move(record).error());
    return std::optional<SecretText>(std::move(record->transaction_id));
  }
  auto record = read_reply<NativeCancelReplyV2>(reply);
  if (!record) return fail(std::move(record).error());
  return std::move(record->transaction_id);
}

}  // namespace

void NativeCreateRequest::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  w.text("protocol", kProtocol);
  w.text("request_id", request_id);
  w.text("install_id", install_id);
  w.text("client", kClientTexts[static_cast<std::size_t>(client)]);
  write_target_device_field(w.member(), "device", device);
  w.text("device_name", device_name);
  // The key is written in both cases, with a bare null when no account is expected, so a reader of
  // the request sees the same seven keys.
  if (expected_account_id) {
    w.text("expected_account_id", *expected_account_id);
  } else {
    w.raw("expected_account_id", "null");
  }
}

void NativePollRequest::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  write_transaction_fields(w, *this);
}

void NativeRedeemRequest::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  write_transaction_fields(w, transaction);
  w.text("redemption_id", redemption_id);
}

void NativeCancelRequest::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  write_transaction_fields(w, transaction);
  w.text("cancel_id", cancel_id);
}

Result<NativeCreateReplyV2, ReadError> NativeCreateReplyV2::deserialize(json::PullReader& r) {
  NativeCreateReplyV2 reply;
  // Bit 3, value 8, is the position of user_code in kCreateReplyKeys and must move with that key
  // if the list is reordered.
  constexpr std::uint32_t kUserCode = 1u << 3;
  const bool ok = read_object(
      r, "struct NativeCreateReplyV2", kCreateReplyKeys, 0, true,
      [](std::string_view key) { return match_key(kCreateReplyKeys, key); },
      [&](std::size_t i) {
        switch (i) {
          case 0: return nested(r, deserialize_checked_wire_string, reply.transaction_id);
          case 1: return nested(r, deserialize_key32_b64url, reply.transaction_code);
          case 2: return read_wire_text(r, is_utc_timestamp, reply.expires_at);
          default: return nested(r, read_user_code_value, reply.user_code);
        }
      },
      kUserCode);
  return finish(r, ok, std::move(reply));
}

Result<NativePollReplyV2, ReadError> NativePollReplyV2::deserialize(json::PullReader& r) {
  NativePollReplyV2 reply;
  // The mask's bit 1, value 2, is the position of transaction_id in kPollReplyKeys and must follow
  // it.
  const bool ok = read_lenient(r, "struct NativePollReplyV2", kPollReplyKeys, 1u << 1, [&](std::size_t i) {
    if (i == 1) return optional_uuid(r, reply.transaction_id);
    SecretText text;
    if (!r.read_string(text, "a poll status")) return false;
    // Set first, so a status text outside the list is no error and stays Unrecognised. "approved"
    // matches at s = 1 and replaces it; the texts differ from one another, so at most one matches.
    reply.status = NativePollStatus::Unrecognised;
    for (std::size_t s = 0; s < kPollStatusTexts.size(); ++s) {
      if (text.view() == kPollStatusTexts[s]) reply.status = static_cast<NativePollStatus>(s);
    }
    return true;
  });
  return finish(r, ok, std::move(reply));
}

Result<NativeRedeemReplyV2, ReadError> NativeRedeemReplyV2::deserialize(json::PullReader& r) {
  NativeRedeemReplyV2 reply;
  // protocol and status are checked against their one permitted text and not stored, so a status
  // other than "active" fails the whole reply.
  const bool ok = read_strict(r, "struct NativeRedeemReplyV2", kRedeemReplyKeys, 0, [&](std::size_t i) {
    switch (i) {
      case 0: return fixed_text(r, kProtocolTexts);
      case 1: return nested(r, deserialize_checked_wire_string, reply.transaction_id);
      case 2: return nested(r, deserialize_checked_wire_string, reply.redemption_id);
      case 3: return fixed_text(r, kActiveTexts);
      default: return nested(r, NativeGrant::deserialize, reply.grant);
    }
  });
  return finish(r, ok, std::move(reply));
}

Result<NativeCancelReplyV2, ReadError> NativeCancelReplyV2::deserialize(json::PullReader& r) {
  NativeCancelReplyV2 reply;
  // The index is ignored because the list has a single key, whose position 0 is the bit set in the
  // mask 1u.
  const bool ok = read_lenient(r, "struct NativeCancelReplyV2", kCancelReplyV2Keys, 1u,
                               [&](std::size_t) { return optional_uuid(r, reply.transaction_id); });
  return finish(r, ok, std::move(reply));
}

Result<NativeCancelReply, ReadError> NativeCancelReply::deserialize(json::PullReader& r) {
  NativeCancelReply reply;
  const bool ok = read_strict(r, "struct NativeCancelReply", kCancelReplyKeys, 0, [&](std::size_t i) {
    // The status only has to read "cancelled"; nothing of it is kept in the record.
    return i == 0 ? nested(r, deserialize_checked_wire_string, reply.transaction_id)
                  : fixed_text(r, kCancelledTexts);
  });
  return finish(r, ok, std::move(reply));
}

boost::asio::awaitable<Result<NativeCreateReplyV2, NativeCallError>> create_native_transaction(
    const CloudClient& client, const device::DeviceKeys& keys, const NativeCreateRequest& request) {
  // Checked before anything is sent: the request must name this device's own signing and exchange
  // keys, or the call ends as a Build error.
  if (!names_own_keys(keys, request.device)) co_return fail(NativeCallError::of(Kind::Build));
  const auto reply = co_await send_record(client, keys, NativeEndpoint::Transactions, request,
                                          request.device.device_id.view(), request.install_id.view(), &request.request_id);
  if (!reply) co_return fail(reply.error());
  // The reply's keys include no request_id, so there is no echoed id to compare with the request.
  co_return read_reply<NativeCreateReplyV2>(*reply);
}

boost::asio::awaitable<Result<NativePollReplyV2, NativeCallError>> poll_native_transaction(
    const CloudClient& client, const device::DeviceKeys& keys, const NativePollRequest& request) {
  // The null pointer stands for no idempotency key; create, redeem and cancel each pass an id from
  // their request instead.
  const auto reply =
      co_await send_record(client, keys, NativeEndpoint::Poll, request, request.device_id.view(),
                                         request.install_id.view(), nullptr);
  if (!reply) co_return fail(reply.error());
  auto record = read_reply<NativePollReplyV2>(*reply);
  // A reply may leave the transaction unnamed and is then accepted; the id is compared only when
  // there is one.
  if (record && record->transaction_id && *record->transaction_id != request.transaction_id) {
    co_return fail(mismatch());
  }
  co_return record;
}

boost::asio::awaitable<Result<NativeRedeemReplyV2, NativeCallError>> redeem_native_transaction(
    const CloudClient& client, const device::DeviceKeys& keys, const NativeRedeemRequest& request) {
  const NativePollRequest& ids = request.transaction;
  const auto reply = co_await send_record(client, keys, NativeEndpoint::Redeem, request, ids.device_id.view(),
                                          ids.install_id.view(), &request.redemption_id);
  if (!reply) co_return fail(reply.error());
  // The grant reader accepts either audience, so a Daemon grant gets through it and is refused by
  // the comparison below, which allows Shell alone.
  auto record = read_reply<NativeRedeemReplyV2>(*reply);
  // A record that fails a check goes with its ids and grant, each wiped as released.
  if (record && (record->transaction_id != ids.transaction_id || record->redemption_id != request.redemption_id ||
                 record->grant.audience != NativeAudience::Shell ||
                 !grant_matches_device(record->grant, keys, ids.install_id.view(), ids.device_id.view()))) {
    co_return fail(mismatch());
  }
  co_return record;
}

boost::asio::awaitable<Result<void, NativeCallError>> cancel_native_transaction(const CloudClient& client,
                                                                               const device::DeviceKeys& keys,
                                                                               const NativeCancelRequest& request,
                                                                               bool legacy_reply) {
  const NativePollRequest& ids = request.transaction;
  const auto reply = co_await send_record(client, keys, NativeEndpoint::Cancel, request, ids.device_id.view(),
                                          ids.install_id.view(), &request.cancel_id);
  if (!reply) co_return fail(reply.error());
  // legacy_reply only chooses how the reply is read; the request has already been sent in the same
  // form either way.
  const auto named = cancelled_id(*reply, legacy_reply);
  if (!named) co_return fail(named.error());
  // The first test asks whether the reply named a transaction, and the double dereference takes
  // its text. An unnamed transaction counts as success, a different one as a mismatch.
  if (*named && **named != ids.transaction_id) co_return fail(mismatch());
  co_return Result<void, NativeCallError>();
}

}  // namespace vorn::desktop::cloud
