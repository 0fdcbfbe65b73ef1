#pragma once

// Serving one desktop GUI peer on an accepted native peer connection: who it is,
// its greeting, the proof that it runs a verified desktop release, and the answer.

#include <atomic>
#include <memory>
#include <string_view>

#include "control/peer_pipe.hpp"
#include "desktop_release/peer_proof.hpp"
#include "platform/scoped_fd.hpp"
#include "records/device.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::native_peer {

using desktop_release::SharedProof;
using desktop_release::verify_peer_release_files;
using desktop_release::verify_pipe_peer;

// The native peer state's stop flag: set once the server is gone. The accept loop
// and every peer thread hold a reference; it is their cancel flag.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A verified GUI peer from its HelloAck on, shared by its thread and every permit
// it is issued. `pipe` duplicates the connection for liveness probes only; it
// closes when the last holder lets the session go.
struct GuiPeerSession {
  SharedProof proof;
  records::Device device;  // the copy sent in the HelloAck
  platform::ScopedFd pipe;
  bool server_end = true;
  peer::SharedPeer process;
  std::atomic<bool> active{true};
};
using SharedSession = std::shared_ptr<GuiPeerSession>;

// The body of one "vorn-native-pair": identifies the client before it reads a
// byte, takes its Hello (at most 716,800 bytes within 3 seconds), verifies its
// release and executable, and sends the HelloAck once a device is set. Every
// refusal closes the connection unanswered and unlogged; the error is returned.
// The handle is always closed before this returns.
runtime::IoResult<void> accept_gui_peer(control::PeerPipe end, const StopFlag& stop);

// The GUI peer's desktop release is the one the installed payload names
// ("installed runtime payload unavailable" otherwise), and the peer runs its
// executable at `gui_path`: the proof, made under the lease's lock once an
// instance is published.
[[nodiscard]] runtime::IoResult<SharedProof> verify_gui_peer_release(std::string_view gui_path,
                                                                     std::string_view release, std::string_view sums,
                                                                     std::string_view signature,
                                                                     const peer::SharedPeer& process);

}  // namespace vorn::native_peer
