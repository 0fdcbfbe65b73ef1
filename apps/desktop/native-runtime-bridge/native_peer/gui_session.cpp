#include "native_peer/gui_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "control/framing.hpp"
#include "home/uuid.hpp"
#include "native_peer/native_peer.hpp"
#include "peer/loopback.hpp"
#include "peer/peer_process.hpp"
#include "platform/environment.hpp"
#include "platform/pipe_io.hpp"
#include "records/forms.hpp"
#include "runtime/operations.hpp"

namespace vorn::native_peer {
namespace {

using Clock = std::chrono::steady_clock;
using peer::SocketAddress;

constexpr auto kRegistrationPoll = std::chrono::milliseconds(2);

#ifdef VORN_TEST_HOOKS
std::atomic<std::int64_t> g_request_clock_ahead_ms{0};
GuiPeerScript g_script;  // written once before any peer thread starts
#endif

std::unexpected<IoError> unavailable() { return std::unexpected(runtime::runtime_unavailable_error()); }

// Each step of an exchange gets the peer checks' window (3 seconds).
Clock::time_point step_deadline() { return peer::check_window_deadline(); }

Clock::time_point request_deadline() {
  auto deadline = Clock::now() + kPermitRequestWait;
#ifdef VORN_TEST_HOOKS
  deadline -= std::chrono::milliseconds(g_request_clock_ahead_ms.load());
#endif
  return deadline;
}

IoResult<void> send_text(const control::PeerPipe& end, const std::string& text, const StopFlag& stop) {
  return control::native_channel_send(
      end.handle.get(), {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, step_deadline(), *stop);
}

// The connection as the desktop names it: its own end, then the daemon's.
struct Ends {
  SocketAddress desktop;
  SocketAddress daemon;
};

IoResult<Ends> connection_ends(const records::SocketEndpoints& socket) {
  const auto desktop = peer::loopback_socket_address(socket.local);
  const auto daemon = peer::loopback_socket_address(socket.remote);
  if (!desktop || !daemon || desktop->family != daemon->family || *desktop == *daemon) return unavailable();
  return Ends{*desktop, *daemon};
}

struct Registration {
  std::string handle;
  std::shared_ptr<RegisteredSocket> socket;
};

// The open registered socket the daemon sees as this connection (its local end is
// the desktop's remote), while the state still holds the device of the session.
IoResult<std::optional<Registration>> find_registration(const GuiPeerSession& session,
                                                        const records::SocketEndpoints& named) {
  auto slot = VORN_TRY(lock_native_peer());
  if (!*slot || !(*slot)->device || *(*slot)->device != session.device) return unavailable();
  for (const auto& [handle, socket] : (*slot)->sockets) {
    if (socket->open.load() && socket->endpoints.local == named.remote && socket->endpoints.remote == named.local) {
      return Registration{handle, socket};
    }
  }
  return std::nullopt;
}

IoResult<Registration> await_registration(const GuiPeerSession& session, const records::SocketEndpoints& named,
                                          Clock::time_point deadline) {
  for (;;) {
    if (auto found = VORN_TRY(find_registration(session, named))) return std::move(*found);
    if (Clock::now() >= deadline) return unavailable();
    std::this_thread::sleep_for(kRegistrationPoll);
  }
}

IoResult<peer::SharedPeer> open_self() {
  auto self = peer::PeerProcess::open_by_id(static_cast<std::int32_t>(::getpid()));
  if (!self) return unavailable();
  return std::move(*self);
}

// A check of a shared process: a failure marks it for every other holder too.
IoResult<void> verify_process(peer::PeerHolder& holder, Clock::time_point deadline) {
  if (!holder.verify(deadline)) return unavailable();
  return {};
}

struct Owners {
  peer::OwnerSnapshot daemon;
  peer::OwnerSnapshot gui;
};

// Reads the TCP table until each end of the connection shows as its process's.
IoResult<Owners> await_owners(const peer::PeerProcess& daemon, const peer::PeerProcess& gui, const Ends& ends,
                              Clock::time_point deadline) {
  peer::SocketOwner daemon_owner;
  peer::SocketOwner gui_owner;
  for (;;) {
    if (!daemon_owner) {
      const auto seen = peer::verify_socket_owner(daemon, ends.daemon, ends.desktop, deadline);
      if (!seen) return unavailable();
      daemon_owner = *seen;
    }
    if (!gui_owner) {
      const auto seen = peer::check_socket(gui, ends.desktop, ends.daemon, deadline);
      if (!seen) return unavailable();
      gui_owner = *seen;
    }
    if (daemon_owner && gui_owner) return Owners{*daemon_owner, *gui_owner};
    if (!peer::wait_before_retry(deadline)) return unavailable();
  }
}

#ifdef VORN_TEST_HOOKS
// VORN_TEST_PERMIT_HOLD names a folder. While it holds a file "arm", the next
// exchange removes it and, before making its permit, writes a line into the FIFO
// "held" and waits until the FIFO "release" has been opened and closed by a writer:
// a test changes the daemon's state at exactly that point.
void hold_before_permit() {
  const auto folder = platform::environment_variable("VORN_TEST_PERMIT_HOLD");
  if (!folder || ::unlink((*folder + "/arm").c_str()) != 0) return;
  if (const int held = ::open((*folder + "/held").c_str(), O_WRONLY | O_CLOEXEC); held >= 0) {
    (void)!::write(held, "held\n", 5);
    ::close(held);
  }
  if (const int release = ::open((*folder + "/release").c_str(), O_RDONLY | O_CLOEXEC); release >= 0) {
    char byte = 0;
    while (::read(release, &byte, 1) > 0) {
    }
    ::close(release);
  }
}
#endif

// Steps from the request's checks to the permit in the table; its text.
IoResult<std::string> issue_permit(const SharedSession& session, records::PermitRequest request) {
  VORN_TRY_VOID(verify_pipe_peer(*session->proof));
  VORN_TRY_VOID(runtime::assert_current());
  const Ends ends = VORN_TRY(connection_ends(request.socket));

  const auto registration_deadline = step_deadline();
  Registration registration = VORN_TRY(await_registration(*session, request.socket, registration_deadline));

  // Both processes identified anew; neither lock is held from here to the insert.
  const peer::SharedPeer daemon = VORN_TRY(open_self());
  const peer::SharedPeer& gui = session->process;
  const auto fresh_gui = peer::PeerProcess::open(gui->peer.pid(), step_deadline());
  if (!fresh_gui || !peer::same_process(*fresh_gui, gui->peer)) return unavailable();

  const auto deadline = std::min(step_deadline(), registration_deadline);
  VORN_TRY_VOID(verify_process(*daemon, deadline));
  VORN_TRY_VOID(verify_process(*gui, deadline));
  const Owners owners = VORN_TRY(await_owners(daemon->peer, gui->peer, ends, deadline));
  const peer::SharedPeer again = VORN_TRY(open_self());
  if (!peer::same_process(again->peer, daemon->peer)) return unavailable();
  VORN_TRY_VOID(verify_process(*daemon, deadline));

  auto connection = std::make_unique<peer::ConnectionCheck>(daemon, gui, peer::LoopbackPair{ends.daemon, ends.desktop},
                                                            owners.daemon, owners.gui);
  if (!peer::verify_connection(*connection, deadline)) return unavailable();

#ifdef VORN_TEST_HOOKS
  hold_before_permit();
#endif
  std::string permit = VORN_TRY(home::new_uuid_text());
  auto issued = std::make_shared<IssuedPermit>(std::move(registration.handle), std::move(registration.socket), session);
  issued->request = std::move(request);
  issued->connection = std::move(connection);
  auto slot = VORN_TRY(lock_native_peer());
  // The device may have been replaced since the socket was found: a permit issued
  // now would be admitted for a device that is no longer the daemon's.
  if (!*slot || !(*slot)->device || *(*slot)->device != session->device) return unavailable();
  VORN_TRY_VOID(permit_table_insert((*slot)->permits, permit, std::move(issued)));
  return permit;
}

#ifdef VORN_TEST_HOOKS
// The daemon stand-ins' scenarios, from the environment: VORN_TEST_PERMIT_FRAMES
// names a file that gets each permit request frame as one line, and
// VORN_TEST_CLOSE_ON_PERMIT_REQUEST ends the session on every permit request.
IoResult<void> observe_permit_frame(std::string_view frame) {
  if (const auto file = platform::environment_variable("VORN_TEST_PERMIT_FRAMES")) {
    const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string line = std::string(frame) + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (platform::environment_variable("VORN_TEST_CLOSE_ON_PERMIT_REQUEST")) return unavailable();
  return {};
}
#endif

IoResult<void> exchange(const control::PeerPipe& end, const StopFlag& stop, const SharedSession& session) {
  const SecretBytes body = VORN_TRY(
      control::native_channel_receive(end.handle.get(), records::kPermitRequestFrameLimit, request_deadline(), *stop));
#ifdef VORN_TEST_HOOKS
  VORN_TRY_VOID(observe_permit_frame(body.view()));
#endif
  auto request = records::PermitRequest::from_json(body.view());
  if (!request || !permit_request_form_ok(*request)) return unavailable();
  const std::string permit = VORN_TRY(issue_permit(session, std::move(*request)));
#ifdef VORN_TEST_HOOKS
  if (g_script.permit_ack) return send_text(end, *g_script.permit_ack, stop);
#endif
  return send_text(end, records::PermitAck{permit}.to_json(), stop);
}

}  // namespace

bool is_permitted_request(std::string_view method, std::string_view path) {
  constexpr std::string_view kPaths[] = {"/v1/licence/session", "/v1/licence/native/install",
                                         "/v1/licence/native/finalize", "/v1/licence/native/cancellation-complete"};
  return method == "POST" && std::ranges::find(kPaths, path) != std::end(kPaths);
}

bool permit_request_form_ok(const records::PermitRequest& request) {
  return is_permitted_request(request.method, request.path) && request.body_length >= 1 &&
         request.body_length <= records::kPermitBodyLimit && records::is_sha256_text(request.body_sha256);
}

IoResult<void> serve_gui_peer(const control::PeerPipe& end, const records::HelloAck& ack, const StopFlag& stop,
                              const SharedSession& session) {
#ifdef VORN_TEST_HOOKS
  if (g_script.hello_ack) {
    VORN_TRY_VOID(send_text(end, *g_script.hello_ack, stop));
  } else if (!g_script.silent_hello) {
    VORN_TRY_VOID(send_text(end, ack.to_json(), stop));
  }
#else
  VORN_TRY_VOID(send_text(end, ack.to_json(), stop));
#endif
  for (;;) VORN_TRY_VOID(exchange(end, stop, session));
}

IoResult<void> poll_peer_pipe(IssuedPermit& permit) {
  VORN_TRY_VOID(runtime::from_os(platform::probe_pipe_end(permit.session->pipe.get())));
  if (!permit.live.load() || !permit.registered->open.load() || !permit.session->active.load()) return unavailable();
  VORN_TRY_VOID(verify_pipe_peer(*permit.session->proof));
  if (!permit.connection || !peer::verify_connection(*permit.connection, step_deadline())) return unavailable();
  return {};
}

#ifdef VORN_TEST_HOOKS
void advance_permit_request_clock(std::chrono::milliseconds ahead) { g_request_clock_ahead_ms.store(ahead.count()); }
void script_gui_peers(GuiPeerScript script) { g_script = std::move(script); }
#endif

}  // namespace vorn::native_peer
