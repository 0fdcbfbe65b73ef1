#pragma once

// One framed connection run of the event stream (EventStream::run_connection): its
// snapshot, "connecting", the context check, the web socket "/v1/events" with the
// subprotocol "vorn-events.v1" and its resume point, the read loop that applies each
// frame while the run is current, and the state the run leaves published.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "events/context.hpp"
#include "events/stream.hpp"

namespace vorn::desktop::events {

inline constexpr std::string_view kEventsPath = "/v1/events";
inline constexpr std::string_view kSocketProtocol = "vorn-events.v1";

// What the web socket client needs for the handshake. The Authorization value
// carries the token and is wiped when released.
struct EventSocketRequest {
  std::string host;    // an address, without brackets
  std::uint16_t port = 0;
  std::string host_header;  // host and port as the Host header names them
  std::string target;       // path and query
  SecretBytes authorization;
  std::string protocol;  // Sec-WebSocket-Protocol; empty: none
};

// The daemon URL of "/v1/events" with ("after", generation + ":" + last_seq) when
// resuming, as a "ws" URL, with its bearer and the subprotocol.
[[nodiscard]] Result<EventSocketRequest, std::string> build_event_socket_request(
    std::string_view base_url, const SecretBytes& token, const std::optional<ResumePoint>& resume);

// The raw form: the daemon URL of "/v1/events" as a "ws" URL with its bearer and
// no subprotocol.
[[nodiscard]] Result<EventSocketRequest, std::string> raw_events_request(std::string_view base_url,
                                                                         const SecretBytes& token);

// With the locks of with_current_run held: the state the run's end text publishes,
// the history cut back to what was delivered when the run ended inside a replay,
// and its state frame handed on (a failed delivery is ignored).
void publish_run_end(std::string_view end_text, const RunSnapshot& snapshot, EventStreamState& state,
                     EventStream& stream);

// The first value of a Sec-WebSocket-Protocol header is exactly "vorn-events.v1".
[[nodiscard]] bool accepts_socket_protocol(std::string_view header);

}  // namespace vorn::desktop::events
