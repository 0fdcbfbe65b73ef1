#pragma once

// The identity check of one framed connection run: the run's snapshot, the daemon's
// event-stream context (GET /v1/events/context) with its exact reading, the
// comparison of the daemon's principal with the session's, and the point the run
// resumes after.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/api_client.hpp"
#include "common/result.hpp"
#include "daemon/supervisor.hpp"
#include "events/session_manager.hpp"
#include "events/stream.hpp"
#include "json/value.hpp"

namespace vorn::desktop::events {

inline constexpr std::string_view kContextPath = "/v1/events/context";
inline constexpr std::string_view kContextProtocol = "vorn-events-context/v1";
inline constexpr std::size_t kContextBodyLimit = 2048;

inline constexpr std::string_view kUnsupported = "events.unsupported";
inline constexpr std::string_view kDisconnected = "events.disconnected";
inline constexpr std::string_view kContextChanged = "events.context_changed";
inline constexpr std::string_view kGap = "events.gap";

// The daemon's principal as its context reports it.
struct ContextSignedOut {
  friend bool operator==(const ContextSignedOut&, const ContextSignedOut&) = default;
};
struct ContextUnavailable {
  std::string reason;  // "pending" or "unknown"
  friend bool operator==(const ContextUnavailable&, const ContextUnavailable&) = default;
};
using ContextPrincipal = std::variant<ContextSignedOut, ContextUnavailable, PrincipalKnown>;

struct EventContext {
  std::string generation;  // the daemon's stream generation: a lower-case UUID of version 4
  ContextPrincipal principal;

  // Exactly "protocol", "generation" and "principal", each by its rules; the
  // principal's member set exact for its "state".
  [[nodiscard]] static std::optional<EventContext> from_value(const json::JsonValue& value);
};

// Where a run resumes: after last_seq of the stream generation.
struct ResumePoint {
  std::string generation;
  std::uint64_t last_seq = 0;
  friend bool operator==(const ResumePoint&, const ResumePoint&) = default;
};

// One JSON value, no key twice in any object, at most 127 levels, only white space
// after it. The failure carries no text: each caller has its own code.
[[nodiscard]] std::optional<json::JsonValue> parse_unique_json(std::string_view bytes);

// Records the run's identity: under the barrier the session's principal, then under
// "event stream state" a context id made when there is none, the run epoch raised
// and the connection generation set to the connection's credential epoch.
[[nodiscard]] Result<RunSnapshot, std::string> take_run_snapshot(EventStream& stream, SessionManager& sessions,
                                                                 const daemon::DaemonConnection& connection);

// A settled session principal against the daemon's: signed out matches only
// confirmed signed out, a known one only the same four texts.
[[nodiscard]] bool context_matches_session(const EventsPrincipal& session, const ContextPrincipal& context);

// The stored generation and last_seq when the context's generation is the stored one.
[[nodiscard]] std::optional<ResumePoint> resume_point(const EventStreamState& state, const EventContext& context);

// GET /v1/events/context over the run's connection, no lock held meanwhile, then
// the checks in their order: the call's own text, the run still current, the
// status, the size, the reading, current again, both principals settled, and the
// two matching. The reply's body is wiped on every path.
[[nodiscard]] boost::asio::awaitable<Result<EventContext, std::string>> fetch_event_context(
    const api::ApiClient& client, daemon::Supervisor& supervisor, SessionManager& sessions, EventStream& stream,
    const daemon::DaemonConnection& connection, const RunSnapshot& snapshot);

}  // namespace vorn::desktop::events
