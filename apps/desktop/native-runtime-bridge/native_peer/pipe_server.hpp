#pragma once

// The accept loop of the native peer socket: it runs alone on the thread
// "vorn-native-peer", waits for desktop peers, hands each accepted connection to a
// detached thread "vorn-native-pair" of its own, at most eight at once, and ends
// when the stop flag is set or the listening socket fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/named_lock.hpp"
#include "home/peer_pipe.hpp"
#include "native_peer/gui_peer.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::native_peer {

inline constexpr std::string_view kPeerThreadName = "vorn-native-peer";
inline constexpr std::string_view kPairThreadName = "vorn-native-pair";
inline constexpr int kPeerLimit = 8;
// The pause between two accept passes that found nobody, and so the loop's stop
// latency.
inline constexpr std::chrono::milliseconds kPollInterval{5};
// Both buffers of every accepted connection.
inline constexpr int kPipeBufferSize = 65536;

// The pipe server record the loop owns for its whole life: the listening socket
// behind the server's own lock ("native peer server"). The socket file goes with it.
struct PeerPipeServer {
  explicit PeerPipeServer(home::PeerPipeListener pipe) : listener("native peer server", std::move(pipe)) {}
  NamedLock<home::PeerPipeListener> listener;
};

// Binds the socket of instance `id` (create_peer_pipe) as a new server record.
[[nodiscard]] runtime::IoResult<std::unique_ptr<PeerPipeServer>> new_native_pipe(std::string_view id);

// The number of peer threads alive, shared by the loop and each of them.
using ActivePeers = std::shared_ptr<std::atomic<int>>;

// One waiting client's connection, its server end with 64 KiB buffers.
// WouldBlock when nobody waits, or when a client connected and left before it was
// accepted (its connection is closed here); a poisoned server lock is "runtime
// unavailable"; any other failure is the system's.
[[nodiscard]] runtime::IoResult<control::PeerPipe> accept_peer_pipe(PeerPipeServer& server);

// The body of "vorn-native-peer", until `stop` is set or accepting fails. When it
// ends `stop` is set and the listening socket closed, its file removed.
void pipe_server_loop(std::unique_ptr<PeerPipeServer> server, StopFlag stop);

// The body of one "vorn-native-pair": serves the peer, then counts itself out.
void peer_pair_thread(control::PeerPipe end, StopFlag stop, ActivePeers active);

enum class NativeThread : std::uint8_t { peer, pair };

// Starts the loop's or a peer's thread, detached, with the default stack size.
// When it cannot start, `work` is released unrun.
[[nodiscard]] runtime::IoResult<void> start_native_thread(NativeThread thread, std::move_only_function<void()> work);

#ifdef VORN_TEST_HOOKS
// Makes every start of that thread fail (nullopt restores them).
void fail_thread_starts(std::optional<NativeThread> thread);
// Makes the next accept fail with this system error, as a broken listening socket
// would.
void inject_accept_failure(int os_code);
// Serves peers with `handler` in place of accept_gui_peer (nullptr restores it).
using GuiPeerHandler = runtime::IoResult<void> (*)(control::PeerPipe end, const StopFlag& stop);
void set_gui_peer_handler(GuiPeerHandler handler);
#endif

}  // namespace vorn::native_peer
