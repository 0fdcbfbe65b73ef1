#pragma once

// What the native-auth operations share (include in .cpp files only): a request
// record sent on the device-signed road, its success reply read as the operation's
// record (an id and a grant, for two of them), and the failure of a reply that does
// not match its request.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "cloud/native_records.hpp"
#include "cloud/native_request.hpp"
#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud::detail {

// The record's compact body, signed for `device_id` and `install_id`, then the
// operation's own header lines; the success reply, its body read strictly.
template <class Record>
boost::asio::awaitable<Result<CloudReply, NativeCallError>> send_record(
    const CloudClient& client, const device::DeviceKeys& keys, NativeEndpoint endpoint, const Record& record,
    std::string_view device_id, std::string_view install_id, const SecretText* idempotency_key,
    std::vector<SecretText> own_lines = {}) {
  NativeRequest request;
  request.endpoint = endpoint;
  record.serialize(request.body);
  request.device_id = std::string(device_id);
  request.install_id = std::string(install_id);
  if (idempotency_key != nullptr) request.idempotency_key = *idempotency_key;
  request.own_lines = std::move(own_lines);
  co_return co_await send_native_request(client, std::move(request), keys);
}

// The success reply's record; one that does not read is `Unexpected` with the
// reply's status, what was read of it wiped.
template <class Reply>
Result<Reply, NativeCallError> read_reply(const CloudReply& reply) {
  json::PullReader reader(reply.body.view());
  auto record = Reply::deserialize(reader);
  if (!record) return fail(NativeCallError::of(NativeCallError::Kind::Unexpected, reply.status));
  return std::move(*record);
}

// A reply of a UUID and a grant under `keys`, both required, no other key.
inline bool read_id_and_grant(json::PullReader& r, std::string_view what, Keys keys, SecretText& id,
                              NativeGrant& grant) {
  return read_strict(r, what, keys, 0, [&](std::size_t i) {
    return i == 0 ? nested(r, deserialize_checked_wire_string, id) : nested(r, NativeGrant::deserialize, grant);
  });
}

// A well-formed reply that fails a check against its request.
inline NativeCallError mismatch() { return NativeCallError::of(NativeCallError::Kind::Unexpected, 200); }

}  // namespace vorn::desktop::cloud::detail
