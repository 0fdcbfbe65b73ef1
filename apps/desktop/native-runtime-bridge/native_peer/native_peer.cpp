/*
 * Holds the one native peer state in a locked slot and moves it through its life: starting binds
 * the socket, fills the slot and launches the accept loop, and taking empties the slot and signals
 * whoever is left. The state and the loop share one stop flag. Sockets, permits and sessions are
 * shared records, so a flag changed here reaches holders that outlive the tables.
 */
#include "native_peer/native_peer.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "native_peer/pipe_server.hpp"

namespace vorn::native_peer {
namespace {

NativePeerLock& native_peer_slot() {
  static NativePeerLock slot("peer lock");
  return slot;
}

// Ends the server and every wait of its peers, and tells every holder of a socket
// or a permit.
void shut_down(const NativePeer& state) {
  state.stop->store(true);
  for (const auto& [handle, socket] : state.sockets) socket->open.store(false);
  for (const auto& [permit, issued] : state.permits) {
    if (issued->session) issued->session->active.store(false);
  }
}

}  // namespace

IoResult<NativePeerLock::Guard> lock_native_peer() {
  auto guard = native_peer_slot().lock();
  if (!guard) return std::unexpected(runtime::runtime_unavailable_error());
  return std::move(*guard);
}

IoResult<void> start_native_peer(std::string_view generation, std::string_view install_id, std::string_view home) {
  // Binding comes before the lock, so a failed bind leaves the slot untouched. If the slot turns
  // out to be filled, the new server is released on return.
  auto server = VORN_TRY(new_native_pipe(generation));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = VORN_TRY(lock_native_peer());
    if (*slot) return std::unexpected(runtime::runtime_unavailable_error());
    *slot = NativePeer{std::string(generation), std::string(install_id), std::string(home), std::nullopt, stop, {}, {}};
  }
  return start_native_thread(NativeThread::peer, [server = std::move(server), stop = std::move(stop)]() mutable {
    pipe_server_loop(std::move(server), std::move(stop));
  });
}

IoResult<void> take_native_peer() {
  // Declared outside the locked scope so that the tables are destroyed only after the peer lock is
  // released.
  std::optional<NativePeer> taken;
  {
    auto slot = VORN_TRY(lock_native_peer());
    taken = std::exchange(*slot, std::nullopt);
    if (taken) shut_down(*taken);
  }
  return {};
}

IoResult<void> close_socket(std::string_view handle) {
  auto slot = VORN_TRY(lock_native_peer());
  if (!*slot) return {};
  if (const auto socket = handle_table_remove((*slot)->sockets, handle)) socket->open.store(false);
  request_table_retain((*slot)->permits, handle);
  return {};
}

IoResult<void> close_request(std::string_view handle) {
  auto slot = VORN_TRY(lock_native_peer());
  if (!*slot) return {};
  // A request already running has its own reference to the permit, so the cleared flag makes the
  // closing check in runtime_with_request fail.
  if (const auto issued = handle_table_remove((*slot)->permits, handle)) issued->live.store(false);
  return {};
}

#ifdef VORN_TEST_HOOKS
void poison_native_peer_lock() {
  if (auto guard = native_peer_slot().lock()) guard->poison();
}
#endif

}  // namespace vorn::native_peer
