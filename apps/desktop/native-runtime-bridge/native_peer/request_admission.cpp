/*
 * Carries a request from permit to handling in a fixed order: a socket is registered, the request
 * is admitted against its permit, the body's digest is authorized, and only then may the handler
 * run. Progress is kept in the permit's `admitted` and `body_authorized` flags, which later steps
 * test. Entry points find the permit under the peer lock and poll its peer anew, since the pipe,
 * socket or session may have ended between two calls. Setting a different device cuts this short
 * by ending the sessions that hold permits.
 */
#include "native_peer/request_admission.hpp"

#include <memory>
#include <utility>

#include "home/uuid.hpp"
#include "native_peer/gui_session.hpp"
#include "native_peer/native_peer.hpp"
#include "platform/environment.hpp"
#include "records/admission.hpp"
#include "records/device.hpp"
#include "records/host_args.hpp"
#include "runtime/operations.hpp"

namespace vorn::native_peer {
namespace {

using runtime::IoError;

std::unexpected<IoError> unavailable() { return std::unexpected(runtime::runtime_unavailable_error()); }

template <class Record>
IoResult<Record> read_argument(std::string_view text) {
  auto record = records::read_host_argument<Record>(text);
  if (!record) return unavailable();
  return std::move(*record);
}

// Returns a shared reference, so a caller can go on using the permit after the peer lock is
// released and the table has dropped it.
IoResult<std::shared_ptr<IssuedPermit>> find_permit(const NativePeer& state, std::string_view handle) {
  const auto found = state.permits.find(handle);
  if (found == state.permits.end()) return unavailable();
  return found->second;
}

// The locked state, which must be there.
IoResult<NativePeerLock::Guard> lock_present() {
  // The guard is returned still locked, so the state found here cannot be taken away while the
  // caller uses it.
  auto slot = VORN_TRY(lock_native_peer());
  if (!*slot) return unavailable();
  return slot;
}

// Every session that holds a permit loses it, and is ended at its next exchange by
// the device it no longer matches.
void drop_permits(NativePeer& state) {
  // The sessions are reached through their permits, so the flags must be cleared before the table
  // is emptied.
  for (const auto& [permit, issued] : state.permits) {
    if (issued->session) issued->session->active.store(false);
  }
  state.permits.clear();
}

}  // namespace

IoResult<void> runtime_set_device(std::string_view text) {
  records::Device device = VORN_TRY(read_argument<records::Device>(text));
  if (!records::check_device_form(device)) return unavailable();
  // The lease's checks come before the peer lock, here and in the calls below, because the two
  // locks are never held together.
  VORN_TRY_VOID(runtime::check_device_version(device));
  auto slot = VORN_TRY(lock_present());
  NativePeer& state = **slot;
  // An unset device compares unequal, so the first one falls through and is stored without
  // dropping permits; setting it again changes nothing, and a different one drops them.
  if (state.device == device) return {};
  if (state.device) drop_permits(state);
  state.device = std::move(device);
  return {};
}

IoResult<std::string> runtime_register_socket(std::string_view text) {
  records::SocketEndpoints ends = VORN_TRY(read_argument<records::SocketEndpoints>(text));
  if (!records::socket_endpoints_ok(ends)) return unavailable();
  std::string handle = VORN_TRY(home::new_uuid_text());
  auto slot = VORN_TRY(lock_present());
  NativePeer& state = **slot;
  // The accept loop sets this flag when it ends by itself, so a state can still be present with
  // nobody serving new peers.
  if (state.stop->load()) return unavailable();
  for (const auto& [other, socket] : state.sockets) {
    // Only open entries count as duplicates; a closed record with the same two endpoints does not
    // block a new connection that reuses them.
    if (socket->open.load() && socket->endpoints == ends) return unavailable();
  }
  VORN_TRY_VOID(socket_table_insert(state.sockets, handle, std::make_shared<RegisteredSocket>(std::move(ends))));
  return handle;
}

IoResult<std::string> runtime_admit_request(std::string_view text) {
  VORN_TRY_VOID(runtime::assert_current());
  const records::AdmitRequest request = VORN_TRY(read_argument<records::AdmitRequest>(text));
  auto slot = VORN_TRY(lock_present());
  const NativePeer& state = **slot;
  const auto permit = VORN_TRY(find_permit(state, request.permit));
  VORN_TRY_VOID(poll_peer_pipe(*permit));
  // The permit is bound to one exact request: another socket, method or path is refused even
  // though the permit itself is live.
  if (permit->admitted.load() || permit->socket != request.socket || permit->request.method != request.method ||
      permit->request.path != request.path) {
    return unavailable();
  }
  if (!records::admission_framing_ok(request, permit->request.body_length)) return unavailable();
  // Marked last, so a request refused above leaves the permit unspent. The exchange returns the
  // former value, so just one caller can see false and go on.
  if (permit->admitted.exchange(true)) return unavailable();
  return records::AdmitResult{request.permit, state.generation, state.install_id, state.home,
                              permit->session->device}
      .to_json();
}

IoResult<void> runtime_assert_request(std::string_view handle) {
  VORN_TRY_VOID(runtime::assert_current());
  auto slot = VORN_TRY(lock_present());
  const auto permit = VORN_TRY(find_permit(**slot, handle));
  if (!permit->admitted.load()) return unavailable();
  return poll_peer_pipe(*permit);
}

IoResult<void> runtime_authorize_body(std::string_view text) {
  const records::BodyProof proof = VORN_TRY(read_argument<records::BodyProof>(text));
  auto slot = VORN_TRY(lock_present());
  const auto permit = VORN_TRY(find_permit(**slot, proof.handle));
  VORN_TRY_VOID(poll_peer_pipe(*permit));
  // The digest counts only after admission. A mismatch leaves `body_authorized` as it was, and
  // proving the same digest twice does no harm.
  if (!permit->admitted.load() || proof.sha != permit->request.body_sha256) return unavailable();
  permit->body_authorized.store(true);
  return {};
}

IoResult<void> runtime_with_request(std::string_view handle, const std::function<IoResult<void>()>& handle_request) {
  VORN_TRY_VOID(runtime::assert_current());
  // The reference is taken under the peer lock, which is then released so that other calls,
  // close_request among them, can proceed while the handler runs.
  std::shared_ptr<IssuedPermit> permit;
  {
    auto slot = VORN_TRY(lock_present());
    permit = VORN_TRY(find_permit(**slot, handle));
  }
  // `held` is declared after `permit` and so released first; the lock lives inside the permit,
  // which must outlast it.
  auto held = permit->held.try_lock();
  if (!held) return unavailable();
  VORN_TRY_VOID(poll_peer_pipe(*permit));
  if (!permit->admitted.load() || !permit->body_authorized.load()) return unavailable();
  VORN_TRY_VOID(handle_request());
#ifdef VORN_TEST_HOOKS
  // A holder that leaves by an exception, as a fault deep in the handling would.
  if (platform::environment_variable("VORN_TEST_THROW_IN_HELD_REQUEST")) throw std::runtime_error("held request");
#endif
  // Catches a peer lost during the handling: if close_socket ran meanwhile, the call fails
  // although the handler succeeded. A failed handler has already returned its own error above.
  return poll_peer_pipe(*permit);
}

}  // namespace vorn::native_peer
