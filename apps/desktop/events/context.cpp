/*
 * Decides which daemon and session state a run belongs to and whether the daemon's view agrees
 * with it. take_run_snapshot fixes the session's principal and the run's numbers under two locks.
 * fetch_event_context then asks the daemon for its context, reads it strictly through
 * EventContext::from_value and compares its principal with the snapshot. After that, resume_point
 * tells whether the history can be continued in the reported generation. Failures come back as the
 * fixed end texts that the run later publishes.
 */
#include "events/context.hpp"

#include <array>
#include <limits>
#include <utility>

#include "events/replay.hpp"
#include "json/reader.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::events {
namespace {

using json::JsonValue;

// The object's members are exactly `names`.
template <std::size_t N>
bool has_exactly(const JsonValue& object, const std::array<std::string_view, N>& names) {
  // The size closes the set: when N different names are found among N members, there is no room
  // for an unknown one.
  if (object.as_object() == nullptr || object.as_object()->size() != N) return false;
  for (const auto name : names) {
    if (object.find(name) == nullptr) return false;
  }
  return true;
}

// A missing member and one that is not text both give null, so callers need one test.
const std::string* text_member(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.find(name);
  return member != nullptr ? member->as_text() : nullptr;
}

// The state picks the set of members that must be there; an extra or missing member refuses the
// principal, as does an unknown state.
std::optional<ContextPrincipal> read_principal(const JsonValue& principal) {
  if (principal.as_object() == nullptr) return std::nullopt;
  const std::string* state = text_member(principal, "state");
  if (state == nullptr) return std::nullopt;
  if (*state == "confirmed_signed_out") {
    if (!has_exactly(principal, std::array<std::string_view, 1>{"state"})) return std::nullopt;
    return ContextSignedOut{};
  }
  if (*state == "unavailable") {
    if (!has_exactly(principal, std::array<std::string_view, 2>{"state", "reason"})) return std::nullopt;
    const std::string* reason = text_member(principal, "reason");
    // A new reason is refused until it is added here, and the whole context with it.
    if (reason == nullptr || (*reason != "pending" && *reason != "unknown")) return std::nullopt;
    return ContextUnavailable{*reason};
  }
  if (*state == "known") {
    if (!has_exactly(principal, std::array<std::string_view, 5>{"state", "user_id", "workspace_id", "device_id",
                                                                "signing_public_key"})) {
      return std::nullopt;
    }
    const std::string* user = text_member(principal, "user_id");
    const std::string* workspace = text_member(principal, "workspace_id");
    const std::string* device = text_member(principal, "device_id");
    const std::string* key = text_member(principal, "signing_public_key");
    if (user == nullptr || workspace == nullptr || device == nullptr || key == nullptr) return std::nullopt;
    // The key is decoded only as a test. The text itself is kept, because principals are compared
    // in that form.
    if (!is_canonical_uuid(*user) || !is_canonical_uuid(*workspace) || !records::is_device_id_text(*device) ||
        !records::decode_public_key(*key)) {
      return std::nullopt;
    }
    return PrincipalKnown{*user, *workspace, *device, *key};
  }
  return std::nullopt;
}

}  // namespace

std::optional<EventContext> EventContext::from_value(const JsonValue& value) {
  if (value.as_object() == nullptr ||
      !has_exactly(value, std::array<std::string_view, 3>{"protocol", "generation", "principal"})) {
    return std::nullopt;
  }
  const std::string* protocol = text_member(value, "protocol");
  if (protocol == nullptr || *protocol != kContextProtocol) return std::nullopt;
  const std::string* generation = text_member(value, "generation");
  if (generation == nullptr || !records::is_uuid_v4_text(*generation)) return std::nullopt;
  // The dereference relies on has_exactly above having found "principal".
  auto principal = read_principal(*value.find("principal"));
  if (!principal) return std::nullopt;
  return EventContext{*generation, std::move(*principal)};
}

// Drops the parser's error, since callers answer unreadable input with one fixed text.
std::optional<JsonValue> parse_unique_json(std::string_view bytes) {
  auto value = json::parse_json_value(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<RunSnapshot, std::string> take_run_snapshot(EventStream& stream, SessionManager& sessions,
                                                   const daemon::DaemonConnection& connection) {
  // The barrier is locked first and the stream state second, with the principal read in between,
  // before the state lock is held. Code that takes both must keep this order, or two threads could
  // wait for each other.
  const auto barrier_lock = sessions.events_barrier();
  // Without a barrier no consistent snapshot can be taken, so the run ends as if the connection
  // had changed.
  if (!barrier_lock) return fail(std::string(daemon::kConnectionChanged));
  [[maybe_unused]] auto barrier = barrier_lock->lock_or_die();
  EventsPrincipal principal = sessions.events_principal();
  auto state = stream.lock_state();
  VORN_TRY_VOID(ensure_context_id(*state));
  // Gives this run its own number, which sets it apart from earlier ones. At the maximum it stays
  // there, since wrapping to 0 would bring back old numbers.
  if (state->run_epoch != std::numeric_limits<std::uint64_t>::max()) ++state->run_epoch;
  state->connection_generation = connection.epoch;
  // Filled while both locks are held, so the principal, revision and epoch belong to the same
  // moment.
  RunSnapshot snapshot;
  snapshot.context_id = state->context_id;
  snapshot.connection = connection;
  snapshot.principal = std::move(principal);
  snapshot.context_revision = state->context_revision;
  snapshot.run_epoch = state->run_epoch;
  snapshot.connection_generation = connection.epoch;
  return snapshot;
}

// Signed out matches only signed out, and known matches only an equal known principal. A pending
// or unavailable session matches nothing.
bool context_matches_session(const EventsPrincipal& session, const ContextPrincipal& context) {
  if (std::holds_alternative<PrincipalSignedOut>(session)) return std::holds_alternative<ContextSignedOut>(context);
  const auto* known = std::get_if<PrincipalKnown>(&session);
  const auto* reported = std::get_if<PrincipalKnown>(&context);
  return known != nullptr && reported != nullptr && *known == *reported;
}

std::optional<ResumePoint> resume_point(const EventStreamState& state, const EventContext& context) {
  // Sequence numbers count within one generation; after a change the old last_seq would point at
  // unrelated frames.
  if (!state.stream_generation || *state.stream_generation != context.generation) return std::nullopt;
  return ResumePoint{context.generation, state.last_seq};
}

boost::asio::awaitable<Result<EventContext, std::string>> fetch_event_context(
    const api::ApiClient& client, daemon::Supervisor& supervisor, SessionManager& sessions, EventStream& stream,
    const daemon::DaemonConnection& connection, const RunSnapshot& snapshot) {
  // Each awaited task is made outside its co_await expression, whose temporaries
  // this compiler may destroy twice.
  api::ApiRequest request{"GET", std::string(kContextPath)};
  auto calling = api::daemon_call(client, supervisor, connection, std::move(request));
  auto called = co_await std::move(calling);
  if (!called) co_return fail(std::move(called.error()));
  // Released, its body wiped, whichever way this ends.
  const daemon::DaemonResponse response = std::move(*called);
  // Asked before the status is read, so a reply to a replaced run is not taken for a verdict on
  // the present one.
  if (!stream.run_is_current(supervisor, sessions, connection, snapshot)) {
    co_return fail(std::string(daemon::kConnectionChanged));
  }
  // 404 is read as a daemon without this route and published as an error; other statuses than 200
  // count as a disconnect.
  if (response.status == 404) co_return fail(std::string(kUnsupported));
  if (response.status != 200) co_return fail(std::string(kDisconnected));
  // Tested before parsing, so an oversized body costs no parse. A body of exactly the limit
  // passes.
  if (response.body.size() > kContextBodyLimit) co_return fail(std::string(kInvalidFrame));
  const auto value = parse_unique_json(response.body.view());
  auto context = value ? EventContext::from_value(*value) : std::nullopt;
  if (!context) co_return fail(std::string(kInvalidFrame));
  // No lock is held between the two checks, so the run may have been replaced while the body was
  // parsed.
  if (!stream.run_is_current(supervisor, sessions, connection, snapshot)) {
    co_return fail(std::string(daemon::kConnectionChanged));
  }
  // These must leave before the comparison below. There they would match nothing and end as
  // kContextChanged, for which publish_run_end clears the history; a disconnect keeps it.
  if (std::holds_alternative<PrincipalPending>(snapshot.principal) ||
      std::holds_alternative<PrincipalUnavailable>(snapshot.principal)) {
    co_return fail(std::string(kDisconnected));
  }
  // The daemon's own uncertain principal is handled the same way, for the same reason.
  if (std::holds_alternative<ContextUnavailable>(context->principal)) co_return fail(std::string(kDisconnected));
  if (!context_matches_session(snapshot.principal, context->principal)) co_return fail(std::string(kContextChanged));
  co_return std::move(*context);
}

}  // namespace vorn::desktop::events
