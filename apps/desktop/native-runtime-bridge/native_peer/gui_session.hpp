#pragma once

// A verified GUI peer's session after its greeting: the HelloAck, then one permit
// per exchange, each for one exact request on one loopback connection that the
// peer opened itself to the daemon and that the daemon registered; and the
// liveness check of such a permit while the daemon handles its request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "control/peer_pipe.hpp"
#include "native_peer/gui_peer.hpp"
#include "native_peer/handle_tables.hpp"
#include "records/admission.hpp"
#include "records/device.hpp"

namespace vorn::native_peer {

// How long a session waits for its next permit request.
inline constexpr std::chrono::seconds kPermitRequestWait{180};

// One of the four POST paths a permit may name, byte for byte.
[[nodiscard]] bool is_permitted_request(std::string_view method, std::string_view path);

// A permitted method and path, a body of 1 to 16,384 bytes and its SHA-256 as 64
// lower-case hexadecimal digits. The socket is checked apart.
[[nodiscard]] bool permit_request_form_ok(const records::PermitRequest& request);

// Sends the HelloAck, then serves permit requests until the first failure, which
// it returns: every session ends with an error, the peer's own close included.
// Nothing is ever answered with an error frame; permits issued stay in the table.
[[nodiscard]] IoResult<void> serve_gui_peer(const control::PeerPipe& end, const records::HelloAck& ack,
                                            const StopFlag& stop, const SharedSession& session);

// Nothing while the permit's GUI peer is still connected and unchanged: the pipe
// still open (a closed one is the system's EPIPE), the permit live, its socket
// open, its session active, the peer's proof and the connection's owners intact.
// Otherwise "runtime unavailable".
[[nodiscard]] IoResult<void> poll_peer_pipe(IssuedPermit& permit);

#ifdef VORN_TEST_HOOKS
// Runs the clock of the permit request wait ahead by `ahead`.
void advance_permit_request_clock(std::chrono::milliseconds ahead);

// How a broken daemon answers its GUI peers; set before the first peer connects.
struct GuiPeerScript {
  bool silent_hello = false;              // a Hello is never answered
  std::optional<std::string> hello_ack;   // sent in place of every HelloAck
  std::optional<std::string> permit_ack;  // sent in place of every PermitAck
};
void script_gui_peers(GuiPeerScript script);
#endif

}  // namespace vorn::native_peer
