#pragma once

// The desktop's end of the native peer: pairing with the daemon it discovered for a
// home (its own signed release proved, the daemon's native pipe opened and its
// server proved to be that daemon, the greeting answered byte for byte as
// discovered, a greeted loopback connection to the same daemon), the re-check of
// such a link, and the session hand-over sent through it with a permit.
//
// Everything here blocks: callers run it on a blocking worker. A link is used by
// one task at a time; only its cancel flag may be set from another thread.
//
// Texts of its own: "installed runtime payload unavailable" (the release texts),
// "runtime unavailable"; the framing's, the loopback client's, the protection
// layer's and system errors pass through.

#include <memory>
#include <string>
#include <string_view>

#include "client/cancel.hpp"
#include "client/discovery.hpp"
#include "common/secret.hpp"
#include "control/peer_pipe.hpp"
#include "json/value.hpp"
#include "desktop_release/peer_proof.hpp"
#include "peer/peer_process.hpp"

namespace vorn::client {

// A paired, checked link. Dropping it closes the pipe and the loopback connection,
// which ends the daemon's session.
struct GuiPeerLink {
  RuntimeConnection connection;        // the discovered runtime, its token and the greeted stream
  std::string install_id;              // as discovered, confirmed by the HelloAck
  control::PeerPipe pipe;              // the client end (server_end false)
  desktop_release::SharedProof own_proof;  // this program's executable, as the daemon proves it
  json::JsonValue device;              // the HelloAck's device: an object of six texts
  CancelHandle cancel;                 // clear after pairing; set it to abandon a wait

  [[nodiscard]] const DiscoveredRuntime& runtime() const { return connection.runtime; }
};

// The three release texts of this desktop version, unchanged.
struct DesktopReleaseTexts {
  std::string_view release;    // release.json
  std::string_view sums;       // SHA256SUMS.txt
  std::string_view signature;  // SHA256SUMS.txt.minisig
};

// Pairs with the daemon serving `home`; `expected` (may be null) is the daemon the
// caller already knows, handed to the discovery. Either a complete, checked link or
// an error, with everything opened on the way closed again.
[[nodiscard]] IoResult<std::unique_ptr<GuiPeerLink>> gui_peer_pair(std::string_view home,
                                                                   const peer::SharedPeer& expected,
                                                                   const DesktopReleaseTexts& release);

// Nothing while the link holds: the pipe open, the own proof intact, the pipe's
// server still the discovered daemon, the runtime unchanged, the stream verified.
[[nodiscard]] IoResult<void> check_gui_peer_link(GuiPeerLink& link);

// POST "/v1/licence/session" with `body` (1 to 16,384 bytes) on the link's own
// loopback connection under a permit asked for over its pipe: the daemon's reply
// body, returned only when the link still holds afterwards (else wiped). No retry.
[[nodiscard]] IoResult<SecretBytes> deliver_session_over_peer(GuiPeerLink& link, std::string_view body);

}  // namespace vorn::client
