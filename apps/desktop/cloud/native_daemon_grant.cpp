/*
 * Obtains the daemon's grant by sending the hand-over's operation id with the access token as
 * bearer, then holding the reply against the request. The body goes out through send_record, a
 * success is parsed by read_reply through NativeDaemonGrantReply::deserialize, and the record is
 * returned only if its operation id, audience and device binding agree. PeerWorkspace is read on
 * its own and more leniently, with null giving no workspace.
 */
#include "cloud/native_daemon_grant.hpp"

#include <array>
#include <utility>
#include <vector>

#include "cloud/native_call.hpp"
#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace detail;

// The order matters: read_id_and_grant reads index 0 as the id and the other index as the grant.
constexpr std::array<std::string_view, 2> kReplyKeys = {"op_id", "grant"};
constexpr std::array<std::string_view, 1> kWorkspaceKeys = {"id"};

// {"protocol":"vorn-native-auth/v2","op_id":…}
struct DaemonGrantBody {
  const SecretText& op_id;

  void serialize(SecretBytes& out) const {
    ObjectWriter w(out);
    w.text("protocol", "vorn-native-auth/v2");
    w.text("op_id", op_id);
  }
};

}  // namespace

Result<NativeDaemonGrantReply, ReadError> NativeDaemonGrantReply::deserialize(json::PullReader& r) {
  NativeDaemonGrantReply reply;
  const bool ok = read_id_and_grant(r, "struct NativeDaemonGrantReply", kReplyKeys, reply.op_id, reply.grant);
  return finish(r, ok, std::move(reply));
}

Result<std::optional<PeerWorkspace>, ReadError> PeerWorkspace::deserialize(json::PullReader& r) {
  if (r.null()) return std::optional<PeerWorkspace>();
  // A false from null() can also mean that the read failed, so this is asked before an object is
  // expected.
  if (r.failed()) return fail(r.error());
  PeerWorkspace workspace;
  const bool ok = read_lenient(r, "struct PeerWorkspace", kWorkspaceKeys, 0, [&](std::size_t) {
    return nested(r, deserialize_checked_wire_string, workspace.id);
  });
  if (!ok) return fail(r.error());
  return std::optional<PeerWorkspace>(std::move(workspace));
}

boost::asio::awaitable<Result<NativeDaemonGrantReply, NativeCallError>> request_daemon_grant(
    const CloudClient& client, const device::DeviceKeys& keys, const SecretText& op_id,
    const SecretText& access_token, std::string_view device_id, std::string_view install_id) {
  // The bearer is composed straight into its header line, which goes wiped.
  std::vector<SecretText> bearer(1, SecretText("authorization: Bearer "));
  bearer[0].append(access_token.view());
  const DaemonGrantBody body{op_id};
  const auto reply = co_await send_record(client, keys, NativeEndpoint::DaemonGrant, body, device_id, install_id,
                                          &op_id, std::move(bearer));
  if (!reply) co_return fail(reply.error());
  // A reply that did not read leaves no record to check, so it skips the test below and its error
  // is returned at the end.
  auto record = read_reply<NativeDaemonGrantReply>(*reply);
  // A record that fails a check goes with its op_id and grant, each wiped as released.
  if (record && (record->op_id != op_id || record->grant.audience != NativeAudience::Daemon ||
                 !grant_matches_device(record->grant, keys, install_id, device_id))) {
    co_return fail(mismatch());
  }
  co_return record;
}

}  // namespace vorn::desktop::cloud
