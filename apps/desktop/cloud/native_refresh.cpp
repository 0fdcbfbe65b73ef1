/*
 * Turns a grant refresh or a sign-out into a request record, keeps that record with its exact body
 * while the operation is in progress, and carries out the refresh call. begin serializes the
 * request once and stores the text beside it; deserialize later brings the pair back, or nothing
 * for null. The two requests differ only in their last key, so one reader and one writer template
 * serve both, and the two kept records share a pair in the same way. refresh_native_grant hands
 * back a reply only after comparing it with what was asked.
 */
#include "cloud/native_refresh.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/native_call.hpp"
#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "cloud/wire_text.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace detail;

// The positions here are the indexes read_grant_request switches on and write_grant_request writes
// by, so a new order means changing both. kLogoutKeys must agree with it in the first five places.
constexpr std::array<std::string_view, 6> kRefreshKeys = {"grant_id",  "audience", "install_id",
                                                          "device_id", "refresh",  "rotation_id"};
constexpr std::array<std::string_view, 6> kLogoutKeys = {"grant_id",  "audience", "install_id",
                                                         "device_id", "refresh",  "logout_id"};
constexpr std::array<std::string_view, 2> kReplyKeys = {"rotation_id", "grant"};
// read_kept takes request at 0, body at 1 and started_at_s at 2; kRevocationKeys stops after the
// first two.
constexpr std::array<std::string_view, 3> kRotationKeys = {"request", "body", "started_at_s"};
constexpr std::array<std::string_view, 2> kRevocationKeys = {"request", "body"};

// The six members of a refresh or a sign-out request; `last` is rotation_id or logout_id.
template <class Request>
bool read_grant_request(json::PullReader& r, std::string_view what, Keys keys, Request& request, SecretText& last) {
  // The index i is a position in keys: refresh is 4 in both lists. The default branch is index 5,
  // the one key that differs, and fills last, which the callers bind to a field of the same
  // request.
  return read_strict(r, what, keys, 0, [&](std::size_t i) {
    switch (i) {
      case 0: return nested(r, deserialize_checked_wire_string, request.grant_id);
      case 1: return nested(r, deserialize_audience, request.audience);
      case 2: return nested(r, deserialize_checked_wire_string, request.install_id);
      case 3: return read_wire_text(r, is_base32_id, request.device_id);
      case 4: return nested(r, deserialize_key32_b64url, request.refresh);
      default: return nested(r, deserialize_checked_wire_string, last);
    }
  });
}

// The member order is fixed, which keeps the bytes of a repeated request the same.
// write_audience_field supplies its own key, so keys[1] is not used here and must stay "audience"
// for the reader to accept what is written.
template <class Request>
void write_grant_request(SecretBytes& out, Keys keys, const Request& request, const SecretText& last) {
  ObjectWriter w(out);
  w.text(keys[0], request.grant_id);
  write_audience_field(w.member(), request.audience);
  w.text(keys[2], request.install_id);
  w.text(keys[3], request.device_id);
  w.text(keys[4], request.refresh);
  w.text(keys[5], last);
}

// Runs the request's own serializer on an empty buffer, so the kept body and the object written
// under "request" come from the same code.
template <class Request>
SecretText body_of(const Request& request) {
  SecretBytes body;
  request.serialize(body);
  return SecretText(body.view());
}

// Null, or the kept record of `keys`: the request, its body and (for a rotation)
// started_at_s.
template <class Kept>
Result<std::optional<Kept>, ReadError> read_kept(json::PullReader& r, std::string_view what, Keys keys) {
  if (r.null()) return std::optional<Kept>();
  // null() gives false for another value and for a failed read alike, so an error has to be ruled
  // out before the object is read.
  if (r.failed()) return fail(r.error());
  Kept kept;
  const bool ok = read_strict(r, what, keys, 0, [&](std::size_t i) {
    switch (i) {
      case 0: return nested(r, decltype(kept.request)::deserialize, kept.request);
      // The body is JSON carried inside a JSON string; it is taken as text and not parsed here.
      case 1: return r.read_string(kept.body);
      default:
        // Of the two kept types only NativeRotation has started_at_s, so this read is compiled for
        // it alone. kRevocationKeys yields just the indexes 0 and 1, so a revocation does not come
        // to this branch.
        if constexpr (requires { kept.started_at_s; }) return r.read_unsigned(kept.started_at_s);
        return false;
    }
  });
  if (!ok) return fail(r.error());
  return std::optional<Kept>(std::move(kept));
}

template <class Kept>
void write_kept(SecretBytes& out, const Kept& kept) {
  ObjectWriter w(out);
  kept.request.serialize(w.key("request"));
  w.text("body", kept.body);
  // Written raw as unquoted digits to suit read_unsigned: 1700 becomes "started_at_s":1700. A
  // revocation has no such field and leaves the key out, as its key list requires.
  if constexpr (requires { kept.started_at_s; }) w.raw("started_at_s", std::to_string(kept.started_at_s));
}

}  // namespace

Result<NativeRefreshRequest, ReadError> NativeRefreshRequest::deserialize(json::PullReader& r) {
  NativeRefreshRequest request;
  const bool ok = read_grant_request(r, "struct NativeRefreshRequest", kRefreshKeys, request, request.rotation_id);
  return finish(r, ok, std::move(request));
}

void NativeRefreshRequest::serialize(SecretBytes& out) const {
  write_grant_request(out, kRefreshKeys, *this, rotation_id);
}

Result<NativeLogoutRequest, ReadError> NativeLogoutRequest::deserialize(json::PullReader& r) {
  NativeLogoutRequest request;
  const bool ok = read_grant_request(r, "struct NativeLogoutRequest", kLogoutKeys, request, request.logout_id);
  return finish(r, ok, std::move(request));
}

void NativeLogoutRequest::serialize(SecretBytes& out) const { write_grant_request(out, kLogoutKeys, *this, logout_id); }

Result<NativeRefreshReply, ReadError> NativeRefreshReply::deserialize(json::PullReader& r) {
  NativeRefreshReply reply;
  const bool ok = read_id_and_grant(r, "struct NativeRefreshReply", kReplyKeys, reply.rotation_id, reply.grant);
  return finish(r, ok, std::move(reply));
}

NativeRotation NativeRotation::begin(NativeRefreshRequest request, std::uint64_t started_at_s) {
  // The body must be made before the request is moved into the result; the other way round it
  // would be serialized from a moved-from request.
  SecretText body = body_of(request);
  return {std::move(request), std::move(body), started_at_s};
}

Result<std::optional<NativeRotation>, ReadError> NativeRotation::deserialize(json::PullReader& reader) {
  return read_kept<NativeRotation>(reader, "struct NativeRotation", kRotationKeys);
}

void NativeRotation::serialize(SecretBytes& out) const { write_kept(out, *this); }

NativeRevocation NativeRevocation::begin(NativeLogoutRequest request) {
  SecretText body = body_of(request);
  return {std::move(request), std::move(body)};
}

Result<std::optional<NativeRevocation>, ReadError> NativeRevocation::deserialize(json::PullReader& reader) {
  return read_kept<NativeRevocation>(reader, "struct NativeRevocation", kRevocationKeys);
}

void NativeRevocation::serialize(SecretBytes& out) const { write_kept(out, *this); }

void write_revocation_field(SecretBytes& out, const std::optional<NativeRevocation>& revocation) {
  write_optional_field(out, "revocation", revocation);
}

// The coroutine holds references and reads request and keys again after the reply arrives, so the
// caller must keep client, request and keys alive until it finishes.
boost::asio::awaitable<Result<NativeRefreshReply, NativeCallError>> refresh_native_grant(
    const CloudClient& client, const NativeRefreshRequest& request, const device::DeviceKeys& keys) {
  const auto reply = co_await send_record(client, keys, NativeEndpoint::Refresh, request, request.device_id.view(),
                                          request.install_id.view(), &request.rotation_id);
  if (!reply) co_return fail(reply.error());
  // A failed reading skips the comparison below and is returned as it is. A reply that reads well
  // can still be refused, for instance when a request for the Daemon audience is answered with a
  // Shell grant.
  auto record = read_reply<NativeRefreshReply>(*reply);
  // A record that fails a check goes with its rotation id and grant, each wiped as released.
  if (record && (record->rotation_id != request.rotation_id || record->grant.grant_id != request.grant_id ||
                 record->grant.audience != request.audience ||
                 !grant_matches_device(record->grant, keys, request.install_id.view(), request.device_id.view()))) {
    co_return fail(mismatch());
  }
  co_return record;
}

}  // namespace vorn::desktop::cloud
