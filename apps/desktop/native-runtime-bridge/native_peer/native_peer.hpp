#pragma once

// The native peer state: while a daemon holds its lease the bridge serves the
// native peer socket and keeps the device, the sockets the daemon registers and
// the permits its GUI peers are issued. At most one exists per process, from
// start_native_peer (runtime preparation) until take_native_peer (runtime close),
// behind the peer lock; a poisoned lock is "runtime unavailable". The lock is never
// held together with the process lease's.

#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"
#include "native_peer/gui_peer.hpp"
#include "native_peer/handle_tables.hpp"
#include "records/device.hpp"

namespace vorn::native_peer {

struct NativePeer {
  std::string generation;  // the lease's instance generation, which names the socket
  std::string install_id;
  std::string home;
  std::optional<records::Device> device;
  StopFlag stop;
  SocketTable sockets;
  PermitTable permits;
};

using NativePeerLock = NamedLock<std::optional<NativePeer>>;
[[nodiscard]] IoResult<NativePeerLock::Guard> lock_native_peer();

// Binds the socket "vorn-native-<generation>", stores the state (the three texts,
// no device, a clear stop flag, empty tables) and starts the loop thread
// "vorn-native-peer" over the socket, detached. A state already present is
// "runtime unavailable" (one per process, and the first keeps serving). A thread
// that cannot start is the system's error; the state stays, so no later start in
// this process succeeds either.
[[nodiscard]] IoResult<void> start_native_peer(std::string_view generation, std::string_view install_id,
                                               std::string_view home);

// Takes the state away: sets its stop flag, clears the open flag of every
// registered socket and the active flag of every permit's session. The loop sees
// the flag within one poll interval; nothing waits for it here. No state is no
// error.
[[nodiscard]] IoResult<void> take_native_peer();

// Forgets a socket: clears its open flag and drops the permits issued for it.
// Nothing happens without a state; an unknown handle is no error.
[[nodiscard]] IoResult<void> close_socket(std::string_view handle);

// Forgets a permit and clears its live flag; the same rules.
[[nodiscard]] IoResult<void> close_request(std::string_view handle);

#ifdef VORN_TEST_HOOKS
// Leaves the peer lock poisoned for the rest of the process.
void poison_native_peer_lock();
#endif

}  // namespace vorn::native_peer
