/*
 * Takes one accepted connection from an unknown client to a served GUI session. The process behind
 * the pipe is identified first, then its Hello is read and its release verified, and only then is
 * the answer built and a session created for the permits to share. The lease's lock and the native
 * peer state's lock are taken one after the other in separate functions, never together. The
 * exchange loop in serve_gui_peer ends only with an error, so a served connection also finishes by
 * returning one.
 */
#include "native_peer/gui_peer.hpp"

#include <chrono>

#include "control/framing.hpp"
#include "desktop_release/release.hpp"
#include "installed_files/installed_runtime.hpp"
#include "native_peer/gui_session.hpp"
#include "native_peer/native_peer.hpp"
#include "peer/peer_process.hpp"
#include "platform/pipe_io.hpp"
#include "records/tags.hpp"
#include "runtime/operations.hpp"

namespace vorn::native_peer {
namespace {

using runtime::IoError;

IoError unavailable() { return runtime::runtime_unavailable_error(); }

// Each step of the greeting gets the peer checks' window (3 seconds).
control::Deadline step_deadline() { return peer::check_window_deadline(); }

// The answer from the state as it stands, which must hold a device by now.
IoResult<records::HelloAck> build_hello_ack() {
  auto slot = VORN_TRY(lock_native_peer());
  if (!*slot || !(*slot)->device) return std::unexpected(unavailable());
  const NativePeer& state = **slot;
  // The fields are copied while the lock is held, so the answer can be sent after it is released.
  return records::HelloAck{std::string(records::kGuiPeerSchema), state.install_id, state.generation, state.home,
                           *state.device};
}

IoResult<void> serve(const control::PeerPipe& end, const StopFlag& stop) {
  const peer::SharedPeer process = VORN_TRY(control::peer_pipe_process(end));
  const SecretBytes body =
      VORN_TRY(control::native_channel_receive(end.handle.get(), records::kHelloFrameLimit, step_deadline(), *stop));
  const auto hello = records::Hello::from_json(body.view());
  if (!hello || hello->schema != records::kGuiPeerSchema) return std::unexpected(unavailable());
  // Verified under the lease's lock, never under the state's.
  SharedProof proof =
      VORN_TRY(verify_gui_peer_release(hello->gui_path, hello->release, hello->sums, hello->signature, process));
  const records::HelloAck ack = VORN_TRY(build_hello_ack());
  // Permits may hold the session after accept_gui_peer has closed the original handle, so their
  // probes need a descriptor of their own.
  platform::ScopedFd probe = VORN_TRY(runtime::from_os(platform::duplicate_pipe_end(end.handle.get())));
  const auto session = std::make_shared<GuiPeerSession>();
  session->proof = std::move(proof);
  // Taken from the answer and not read again: issuing a permit compares this copy with the state's
  // current device, and refuses once the device has been replaced.
  session->device = ack.device;
  session->pipe = std::move(probe);
  session->server_end = end.server_end;
  session->process = process;

  // The result is kept instead of returned at once, because the session must be marked inactive on
  // failure too. Permits that still hold it are then refused by poll_peer_pipe.
  auto served = serve_gui_peer(end, ack, stop, session);
  session->active.store(false);
  return served;
}

}  // namespace

runtime::IoResult<SharedProof> verify_gui_peer_release(std::string_view gui_path, std::string_view release,
                                                       std::string_view sums, std::string_view signature,
                                                       const peer::SharedPeer& process) {
  // The slot is held to the end of the function, since `installed` refers into the lease and its
  // manifest is used after the recheck.
  const auto slot = VORN_TRY(runtime::lock_published_lease());
  const installed_files::InstalledRuntime& installed = (*slot)->installed;
  VORN_TRY_VOID(installed_files::recheck_installed_runtime(installed));
  const auto verified = desktop_release::verify_desktop_release(release, sums, signature, installed.manifest);
  if (!verified) return std::unexpected(installed_files::payload_refusal());
  return verify_peer_release_files(gui_path, *verified, process);
}

runtime::IoResult<void> accept_gui_peer(control::PeerPipe end, const StopFlag& stop) {
  // Early returns inside serve come back here, so the handle is closed whichever step failed.
  auto served = serve(end, stop);
  (void)end.handle.close();
  return served;
}

}  // namespace vorn::native_peer
