#include "native_peer/pipe_server.hpp"

#include <cerrno>
#include <thread>

#include "platform/thread.hpp"
#include "platform/unix_socket.hpp"

namespace vorn::native_peer {
namespace {

using runtime::ErrorKind;
using runtime::IoError;
using runtime::IoResult;

#ifdef VORN_TEST_HOOKS
constexpr int kNoThread = -1;
std::atomic<int> failing_thread{kNoThread};
std::atomic<int> injected_accept_error{0};
std::atomic<GuiPeerHandler> gui_peer_handler{nullptr};
#endif

IoResult<void> serve_peer(control::PeerPipe end, const StopFlag& stop) {
#ifdef VORN_TEST_HOOKS
  if (const auto handler = gui_peer_handler.load()) return handler(std::move(end), stop);
#endif
  return accept_gui_peer(std::move(end), stop);
}

}  // namespace

IoResult<std::unique_ptr<PeerPipeServer>> new_native_pipe(std::string_view id) {
  auto pipe = VORN_TRY(home::create_peer_pipe(id));
  return std::make_unique<PeerPipeServer>(std::move(pipe));
}

IoResult<control::PeerPipe> accept_peer_pipe(PeerPipeServer& server) {
  auto guard = server.listener.lock();
  if (!guard) return std::unexpected(runtime::runtime_unavailable_error());
#ifdef VORN_TEST_HOOKS
  if (const int code = injected_accept_error.exchange(0); code != 0) {
    return std::unexpected(IoError(platform::OsError{code}));
  }
#endif
  auto connection = platform::accept_unix_connection((*guard)->fd());
  if (!connection) {
    // Nobody waiting, or a client that came and went.
    if (connection.error().code == EAGAIN || connection.error().code == ECONNABORTED) {
      return std::unexpected(IoError(ErrorKind::WouldBlock));
    }
    return std::unexpected(IoError(connection.error()));
  }
  // A client that connected and already left leaves nothing to serve: the sibling
  // of a pipe instance whose client closed before it was connected.
  if (platform::peer_hung_up(connection->get())) return std::unexpected(IoError(ErrorKind::WouldBlock));
  VORN_TRY_VOID(runtime::from_os(platform::set_socket_buffers(connection->get(), kPipeBufferSize)));
  return control::PeerPipe{std::move(*connection), true};
}

void pipe_server_loop(std::unique_ptr<PeerPipeServer> server, StopFlag stop) {
  const auto active = std::make_shared<std::atomic<int>>(0);
  while (!stop->load()) {
    auto end = accept_peer_pipe(*server);
    if (!end) {
      if (end.error().kind() != ErrorKind::WouldBlock) break;
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    // Beyond the cap the connection is closed unanswered as `end` goes.
    if (active->load() >= kPeerLimit) continue;
    active->fetch_add(1);
    auto started = start_native_thread(NativeThread::pair, [end = std::move(*end), stop, active]() mutable {
      peer_pair_thread(std::move(end), std::move(stop), std::move(active));
    });
    if (!started) {
      // The failed start released the connection with the thread's work, which
      // closed it; the count is undone before the loop ends.
      active->fetch_sub(1);
      break;
    }
  }
  // Peers still served and the rest of the native peer state see the server gone.
  stop->store(true);
}

void peer_pair_thread(control::PeerPipe end, StopFlag stop, ActivePeers active) {
  // The peer's own outcome is reported to the peer; nothing is left to do with it.
  (void)serve_peer(std::move(end), stop);
  active->fetch_sub(1);
}

IoResult<void> start_native_thread(NativeThread thread, std::move_only_function<void()> work) {
#ifdef VORN_TEST_HOOKS
  if (failing_thread.load() == static_cast<int>(thread)) {
    work = nullptr;
    return std::unexpected(IoError(platform::OsError{EAGAIN}));
  }
#endif
  const auto name = thread == NativeThread::peer ? kPeerThreadName : kPairThreadName;
  return runtime::from_os(platform::start_detached_thread(name, std::move(work)));
}

#ifdef VORN_TEST_HOOKS
void fail_thread_starts(std::optional<NativeThread> thread) {
  failing_thread.store(thread ? static_cast<int>(*thread) : kNoThread);
}

void inject_accept_failure(int os_code) { injected_accept_error.store(os_code); }

void set_gui_peer_handler(GuiPeerHandler handler) { gui_peer_handler.store(handler); }
#endif

}  // namespace vorn::native_peer
