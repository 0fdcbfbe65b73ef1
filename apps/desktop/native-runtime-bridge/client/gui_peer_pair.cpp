/*
 * Pairs this program with a home's daemon and tests the finished pair again on request. Pairing
 * runs in a fixed order: discovery, proof of the own release and executable, the pipe, the
 * greeting, then the loopback connection, each step resting on what the earlier ones proved. The
 * first error returns at once, and the local owners release what was opened. check_gui_peer_link
 * repeats the proofs on a complete link and is also the last step of pairing.
 */
#include <unistd.h>

#include <utility>

#include "client/gui_peer_link.hpp"
#include "client/request.hpp"
#include "control/framing.hpp"
#include "desktop_release/release.hpp"
#include "installed_files/installed_runtime.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"
#include "platform/known_folders.hpp"
#include "platform/pipe_io.hpp"
#include "platform/unix_socket.hpp"
#include "protection/native_socket.hpp"
#include "records/device.hpp"
#include "records/tags.hpp"

namespace vorn::client {
namespace {

constexpr std::size_t kDeviceMembers = 6;

std::unexpected<IoError> unavailable() { return std::unexpected(runtime::runtime_unavailable_error()); }

// An empty text is refused just like one over its limit.
bool within(std::string_view text, std::size_t limit) { return !text.empty() && text.size() <= limit; }

// The release texts, bounded, then verified as this build's own desktop release for
// the discovered payload. Every failure is the payload refusal.
IoResult<desktop_release::VerifiedRelease> verify_own_release(const DiscoveredRuntime& runtime,
                                                              const DesktopReleaseTexts& texts) {
  if (!within(texts.release, desktop_release::kReleaseLimit) || !within(texts.sums, desktop_release::kSumsLimit) ||
      !within(texts.signature, desktop_release::kSignatureLimit)) {
    return std::unexpected(installed_files::payload_refusal());
  }
  // The texts are checked against the manifest of the discovered payload, so the release has to
  // fit the daemon found and not merely be valid by itself.
  auto verified =
      desktop_release::verify_desktop_release(texts.release, texts.sums, texts.signature, runtime.payload.manifest);
  if (!verified) return std::unexpected(installed_files::payload_refusal());
  return std::move(*verified);
}

// The path is kept beside its proof because the Hello sends this same string to the daemon.
struct OwnProof {
  std::string gui_path;
  desktop_release::SharedProof proof;
};

// This program's executable proved the way the daemon will prove it.
IoResult<OwnProof> prove_own_executable(const desktop_release::VerifiedRelease& release) {
  const auto path = platform::running_executable();
  if (!path) return unavailable();
  const pid_t pid = ::getpid();
  if (pid <= 0) return unavailable();
  auto self = peer::PeerProcess::open(static_cast<std::uint32_t>(pid), peer::check_window_deadline());
  if (!self) return unavailable();
  // The proof is null only until the next statement; if that fails, the function returns and `own`
  // never leaves it.
  OwnProof own{path->string(), nullptr};
  own.proof = VORN_TRY(desktop_release::verify_peer_release_files(
      own.gui_path, release, std::make_shared<peer::PeerHolder>(std::move(*self))));
  return own;
}

// The pipe's server is the very process discovery found.
IoResult<void> check_pipe_server(const control::PeerPipe& pipe, const DiscoveredRuntime& runtime) {
  const auto server = control::peer_pipe_process(pipe);
  if (!server) return unavailable();
  // Compares the process itself with the one pinned at discovery, so a server that merely answers
  // on the expected socket path is not enough.
  if (!runtime.peer || !peer::same_process((*server)->peer, runtime.peer->peer)) return unavailable();
  return {};
}

IoError reader_error(std::string message) { return IoError(runtime::ErrorKind::InvalidData, std::move(message)); }

struct ReadAck {
  records::HelloAck ack;
  json::JsonValue device;
};

// Exactly the five members, none repeated, nothing after the object; the device an
// object of its six texts.
IoResult<ReadAck> read_hello_ack(std::string_view text) {
  auto value = json::parse_json_value(text);
  if (!value) return std::unexpected(reader_error(value.error().text()));
  if (!value->is_object()) return std::unexpected(reader_error("invalid type: expected struct HelloAck"));
  auto ack = json::from_value_as<records::HelloAck>(*value);
  if (!ack) return std::unexpected(reader_error(ack.error().message));
  // The dereference below relies on the typed read above having refused an ack without this
  // member.
  const json::JsonValue* device = value->find("device");
  if (!device->is_object() || device->as_object()->size() != kDeviceMembers) {
    return std::unexpected(reader_error("invalid type: expected struct Device"));
  }
  // `device` points into `value`, which ends with this function, so the device is copied out.
  return ReadAck{std::move(*ack), *device};
}

// Each send gets a check window of its own; pairing has no single deadline that spans all its
// steps.
IoResult<void> send_text(const control::PeerPipe& pipe, std::string_view text, const CancelFlag& cancel) {
  return control::native_channel_send(pipe.handle.get(),
                                      {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                                      peer::check_window_deadline(), cancel);
}

}  // namespace

IoResult<std::unique_ptr<GuiPeerLink>> gui_peer_pair(std::string_view home, const peer::SharedPeer& expected,
                                                     const DesktopReleaseTexts& release) {
  // The handle stays inside this function until the link is returned, so a caller cannot cancel
  // the pairing itself. The copy stored in the link shares this flag.
  const CancelHandle cancel;
  DiscoveredRuntime runtime = VORN_TRY(discover_runtime_instance(home, expected));
  VORN_TRY_VOID(installed_files::recheck_installed_runtime(runtime.payload));
  const auto verified = VORN_TRY(verify_own_release(runtime, release));
  OwnProof own = VORN_TRY(prove_own_executable(verified));

  const std::string socket_path = protection::native_socket_path(runtime.instance.generation);
  control::PeerPipe pipe{VORN_TRY(runtime::from_os(platform::connect_unix_socket(socket_path))), false};
  // The server, the runtime and the own proof are all checked before the Hello, so nothing is sent
  // to a process that is not the discovered daemon.
  VORN_TRY_VOID(check_pipe_server(pipe, runtime));
  VORN_TRY_VOID(recheck_discovered_runtime(runtime));
  VORN_TRY_VOID(desktop_release::verify_pipe_peer(*own.proof));

  // The four texts become JSON strings in the Hello, which must be valid UTF-8.
  if (!json::is_valid_utf8(own.gui_path) || !json::is_valid_utf8(release.release) ||
      !json::is_valid_utf8(release.sums) || !json::is_valid_utf8(release.signature)) {
    return unavailable();
  }
  const records::Hello hello{std::string(records::kGuiPeerSchema), own.gui_path, std::string(release.release),
                             std::string(release.sums), std::string(release.signature)};
  VORN_TRY_VOID(send_text(pipe, hello.to_json(), cancel.flag()));
  const SecretBytes reply = VORN_TRY(control::native_channel_receive(
      pipe.handle.get(), records::kHelloAckFrameLimit, peer::check_window_deadline(), cancel.flag()));
  ReadAck read = VORN_TRY(read_hello_ack(reply.view()));
  const records::HelloAck& ack = read.ack;
  // Each field is compared with what discovery found, so an ack from another install, an earlier
  // generation or another home ends the pairing.
  if (ack.schema != records::kGuiPeerSchema || ack.install_id != runtime.descriptor.install_id ||
      ack.generation != runtime.instance.generation || ack.home != runtime.home.home) {
    return unavailable();
  }

  // Takes the runtime over, so later steps reach it through `connection.runtime`. It has to come
  // after the ack comparison, which still reads `runtime`.
  RuntimeConnection connection = VORN_TRY(open_runtime_connection(std::move(runtime), peer::check_window_deadline()));
  VORN_TRY_VOID(perform_handshake(connection, cancel.flag()));

  // `ack` refers into `read`; only `read.device` is moved out, so the install id can still be
  // copied from it.
  auto link = std::make_unique<GuiPeerLink>(GuiPeerLink{
      .connection = std::move(connection),
      .install_id = ack.install_id,
      .pipe = std::move(pipe),
      .own_proof = std::move(own.proof),
      .device = std::move(read.device),
      .cancel = cancel,
  });
  // The greeting and the handshake took time, so the whole link is proved once more before the
  // caller gets it.
  VORN_TRY_VOID(check_gui_peer_link(*link));
  return link;
}

IoResult<void> check_gui_peer_link(GuiPeerLink& link) {
  VORN_TRY_VOID(runtime::from_os(platform::probe_pipe_end(link.pipe.handle.get())));
  VORN_TRY_VOID(desktop_release::verify_pipe_peer(*link.own_proof));
  VORN_TRY_VOID(check_pipe_server(link.pipe, link.connection.runtime));
  // A failure here marks the runtime failed, so every later check of this link fails too.
  VORN_TRY_VOID(recheck_discovered_runtime(link.connection.runtime));
  if (!peer::verify_runtime_stream(link.connection.stream, peer::check_window_deadline())) return unavailable();
  return {};
}

}  // namespace vorn::client
