/*
 * Builds JSON text by appending to one string, as an object holding the full status and as a
 * shorter array used to tell whether a status has changed. Both go through the same helpers, so a
 * value found in both has the same form in each. The helpers keep no state and append complete
 * values only, which leaves commas, member names and outer brackets to the caller. Changing a
 * helper therefore changes the reply and the comparison together.
 */
#include "session/session_status.hpp"

#include "json/text.hpp"

namespace vorn::desktop::session {

namespace {

std::string_view state_text(SessionState state) {
  switch (state) {
    case SessionState::active:
      return "active";
    case SessionState::suspended:
      return "suspended";
    case SessionState::signed_out:
      // Leaves the switch for the shared return, so a value outside the enumerators also reads as
      // signed out.
      break;
  }
  return "signed_out";
}

std::string_view handover_text(HandoverSession session) {
  switch (session) {
    case HandoverSession::pending:
      return "pending";
    case HandoverSession::handed_over:
      return "handed_over";
    case HandoverSession::rejected:
      return "rejected";
    case HandoverSession::none:
      break;
  }
  return "none";
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Writes null for no workspace at all, but an object for one without a name: id "w1" alone gives
// {"id":"w1","name":null}.
void append_workspace(std::string& out, const std::optional<cloud::WorkspaceRef>& workspace) {
  if (!workspace) {
    out += "null";
    return;
  }
  out += R"({"id":)";
  json::append_quoted(out, workspace->id);
  out += R"(,"name":)";
  json::append_quoted_or_null(out, workspace->name);
  out += '}';
}

void append_session_kind(std::string& out, const std::optional<SessionKind>& kind) {
  if (!kind) {
    out += "null";
    return;
  }
  json::append_quoted(out, *kind == SessionKind::browser ? "browser" : "password");
}

void append_daemon(std::string& out, const std::optional<DaemonHandoverState>& recorded) {
  // An absent record is written as a default one, so the reader gets an object with every member,
  // and going from absent to default does not alter the change key.
  const DaemonHandoverState daemon = recorded.value_or(DaemonHandoverState{});
  out += R"({"session":)";
  json::append_quoted(out, handover_text(daemon.session));
  out += R"(,"device_id_match":)";
  // Three outcomes stay distinct here: true, false for a known mismatch, and null while no
  // comparison is recorded.
  if (daemon.device_id_match) {
    append_bool(out, *daemon.device_id_match);
  } else {
    out += "null";
  }
  out += R"(,"daemon_device_id":)";
  json::append_quoted_or_null(out, daemon.daemon_device_id);
  out += R"(,"grant_ready":)";
  append_bool(out, daemon.grant_ready);
  out += R"(,"sync_ready":)";
  append_bool(out, daemon.sync_ready);
  out += R"(,"generation":)";
  if (daemon.generation) {
    json::append_unsigned(out, *daemon.generation);
  } else {
    out += "null";
  }
  out += '}';
}

void append_blocker(std::string& out, HandoverBlocker blocker) {
  switch (blocker) {
    case HandoverBlocker::KeyConflict:
      json::append_quoted(out, "key_conflict");
      return;
    case HandoverBlocker::DaemonUpdateRequired:
      json::append_quoted(out, "daemon_update_required");
      return;
    case HandoverBlocker::None:
      break;
  }
  // No blocker is a JSON null, unlike the handover session above, whose empty case is the string
  // "none".
  out += "null";
}

}  // namespace

std::string serialize_session_status(const SessionStatus& status) {
  std::string out = R"({"state":)";
  json::append_quoted(out, state_text(status.state));
  out += R"(,"device_id":)";
  json::append_quoted_or_null(out, status.device_id);
  out += R"(,"sign_pub":)";
  json::append_quoted_or_null(out, status.sign_pub);
  out += R"(,"workspace":)";
  append_workspace(out, status.workspace);
  out += R"(,"email":)";
  json::append_quoted_or_null(out, status.email);
  out += R"(,"session_kind":)";
  append_session_kind(out, status.session_kind);
  out += R"(,"online":)";
  append_bool(out, status.online);
  out += R"(,"last_refresh_at":)";
  json::append_quoted_or_null(out, status.last_refresh_at);
  out += R"(,"last_error":)";
  json::append_quoted_or_null(out, status.last_error);
  out += R"(,"checked":)";
  append_bool(out, status.checked);
  out += R"(,"sync_vault":)";
  append_sync_vault_status(out, status.sync_vault);
  out += R"(,"daemon":)";
  append_daemon(out, status.daemon);
  out += R"(,"handover_blocker":)";
  append_blocker(out, status.handover_blocker);
  out += R"(,"cloud_url":)";
  json::append_quoted(out, status.cloud_url);
  out += '}';
  return out;
}

// Leaves out device_id, sign_pub, online, last_refresh_at, handover_blocker and cloud_url: a
// status that differs only in these, such as online going from false to true, yields an equal key.
// The values carry no names, so their position alone tells them apart.
std::string session_change_key(const SessionStatus& status) {
  std::string out = "[";
  json::append_quoted(out, state_text(status.state));
  out += ',';
  append_workspace(out, status.workspace);
  out += ',';
  json::append_quoted_or_null(out, status.email);
  out += ',';
  append_daemon(out, status.daemon);
  out += ',';
  append_sync_vault_status(out, status.sync_vault);
  out += ',';
  json::append_quoted_or_null(out, status.last_error);
  out += ',';
  append_session_kind(out, status.session_kind);
  out += ',';
  append_bool(out, status.checked);
  out += ']';
  return out;
}

}  // namespace vorn::desktop::session
