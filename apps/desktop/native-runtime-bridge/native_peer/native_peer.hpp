#pragma once

// The native peer state: while a daemon holds its lease the bridge serves the
// native peer socket and keeps the tables of the sockets and requests the daemon
// registers. It exists from start_native_peer (runtime preparation) until
// take_native_peer (runtime close), behind the lock "native peer state"; a
// poisoned lock is "runtime unavailable". This lock is never held together with
// the process lease's.

#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"
#include "native_peer/gui_peer.hpp"
#include "native_peer/handle_tables.hpp"

namespace vorn::native_peer {

struct NativePeerState {
  std::string generation;
  std::string install_id;
  std::string home;
  StopFlag stop;
  SocketTable sockets;
  RequestTable requests;
};

using NativePeerLock = NamedLock<std::optional<NativePeerState>>;
[[nodiscard]] IoResult<NativePeerLock::Guard> lock_native_peer();

// Binds the socket "vorn-native-<generation>" and starts the loop thread
// "vorn-native-peer" over it, detached; the new state holds the three texts, a
// clear stop flag and empty tables. A state still present is taken down first.
[[nodiscard]] IoResult<void> start_native_peer(std::string_view generation, std::string_view install_id,
                                               std::string_view home);

// Takes the state away: sets its stop flag and clears the open flag of every
// registered socket and admitted request. The loop sees the flag within one poll
// interval; nothing waits for it here. No state is no error.
[[nodiscard]] IoResult<void> take_native_peer();

// Forgets a socket: clears its open flag and drops the requests admitted on it.
// Nothing happens without a state; an unknown handle is no error.
[[nodiscard]] IoResult<void> close_socket(std::string_view handle);

// Forgets a request and clears its open flag; the same rules.
[[nodiscard]] IoResult<void> close_request(std::string_view handle);

#ifdef VORN_TEST_HOOKS
// Leaves the state's lock poisoned for the rest of the process.
void poison_native_peer_lock();
#endif

}  // namespace vorn::native_peer
