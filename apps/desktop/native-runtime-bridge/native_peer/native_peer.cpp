#include "native_peer/native_peer.hpp"

#include <atomic>
#include <memory>

#include "home/peer_pipe.hpp"
#include "native_peer/pipe_server.hpp"

namespace vorn::native_peer {
namespace {

NativePeerLock& native_peer_slot() {
  static NativePeerLock slot("native peer state");
  return slot;
}

// Ends the server and tells every holder of a socket or request record.
void shut_down(const NativePeerState& state) {
  state.stop->store(true);
  for (const auto& [handle, socket] : state.sockets) socket->open.store(false);
  for (const auto& [handle, request] : state.requests) request->open.store(false);
}

}  // namespace

IoResult<NativePeerLock::Guard> lock_native_peer() {
  auto guard = native_peer_slot().lock();
  if (!guard) return std::unexpected(runtime::runtime_unavailable_error());
  return std::move(*guard);
}

IoResult<void> start_native_peer(std::string_view generation, std::string_view install_id, std::string_view home) {
  auto slot = VORN_TRY(lock_native_peer());
  auto pipe = VORN_TRY(home::create_peer_pipe(generation));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto server = std::make_unique<PeerPipeServer>(std::move(pipe), stop);
  VORN_TRY_VOID(start_native_thread(NativeThread::peer, [server = std::move(server)]() mutable {
    pipe_server_loop(std::move(server));
  }));
  if (*slot) shut_down(**slot);
  *slot = NativePeerState{std::string(generation), std::string(install_id), std::string(home), std::move(stop), {}, {}};
  return {};
}

IoResult<void> take_native_peer() {
  auto slot = VORN_TRY(lock_native_peer());
  if (*slot) shut_down(**slot);
  slot->reset();
  return {};
}

IoResult<void> close_socket(std::string_view handle) {
  auto slot = VORN_TRY(lock_native_peer());
  if (!*slot) return {};
  if (const auto socket = handle_table_remove((*slot)->sockets, handle)) socket->open.store(false);
  request_table_retain((*slot)->requests, handle);
  return {};
}

IoResult<void> close_request(std::string_view handle) {
  auto slot = VORN_TRY(lock_native_peer());
  if (!*slot) return {};
  if (const auto request = handle_table_remove((*slot)->requests, handle)) request->open.store(false);
  return {};
}

#ifdef VORN_TEST_HOOKS
void poison_native_peer_lock() {
  if (auto guard = native_peer_slot().lock()) guard->poison();
}
#endif

}  // namespace vorn::native_peer
