/*
 * Turns the daemon's HTTP replies about its session into typed results. One strict body reader
 * serves both the full classification, which keeps the reason for a failure, and the short form,
 * which gives a status or nothing. The coroutines send the request over a given connection and
 * pass the reply to the short form, so their callers cannot tell a failed call from an unreadable
 * reply.
 */
#include "session/daemon_session.hpp"

#include <utility>

#include "api/api_client.hpp"
#include "json/reader.hpp"

namespace vorn::desktop::session {
namespace {

constexpr std::string_view kKxCapability = "registered_kx_marker";

// A member of the wrong type reads as absent: a device_id sent as a number gives none, not an
// error.
std::optional<std::string> text_member(const json::JsonValue& object, std::string_view key) {
  const json::JsonValue* value = object.find(key);
  if (value == nullptr || !value->as_text()) return std::nullopt;
  return *value->as_text();
}

// Entries that are not text are skipped, so one odd entry does not hide the capability listed
// after it.
bool lists_capability(const json::JsonValue& object) {
  const json::JsonValue* capabilities = object.find("capabilities");
  if (capabilities == nullptr || !capabilities->as_list()) return false;
  for (const json::JsonValue& entry : *capabilities->as_list()) {
    if (entry.as_text() && *entry.as_text() == kKxCapability) return true;
  }
  return false;
}

// Only "state" is required. Any other member that is missing or of the wrong type leaves its field
// unset, so {"state":"active"} gives a status without device, account or workspace.
std::optional<native_transport::DaemonSessionStatus> read_status_body(std::string_view body) {
  const auto parsed = json::parse_json_value(body);
  if (!parsed || !parsed->as_object()) return std::nullopt;
  auto state = text_member(*parsed, "state");
  if (!state) return std::nullopt;
  native_transport::DaemonSessionStatus status;
  status.state = std::move(*state);
  if (const json::JsonValue* online = parsed->find("online"); online && online->as_flag()) {
    status.online = *online->as_flag();
  }
  status.device_id = text_member(*parsed, "device_id");
  status.sign_pub = text_member(*parsed, "sign_pub");
  // The workspace id sits one level down; a workspace that is not an object leaves it unset.
  if (const json::JsonValue* workspace = parsed->find("workspace"); workspace && workspace->as_object()) {
    status.workspace_id = text_member(*workspace, "id");
  }
  status.account_id = text_member(*parsed, "account_id");
  status.registered_kx_marker = lists_capability(*parsed);
  if (const json::JsonValue* seq = parsed->find("logout_seq"); seq && seq->as_unsigned()) {
    status.logout_seq = *seq->as_unsigned();
  }
  return status;
}

}  // namespace

DaemonSessionReply classify_session_status_response(const daemon::DaemonResponse& response) {
  DaemonSessionReply reply;
  if (response.status == 200) {
    reply.status = read_status_body(response.body.view());
    reply.kind = reply.status ? DaemonSessionReply::Kind::Status : DaemonSessionReply::Kind::Unreadable;
  } else if (response.status == 401) {
    reply.kind = DaemonSessionReply::Kind::Unauthorized;
    const auto parsed = json::parse_json_value(response.body.view());
    // A 401 keeps its kind whatever its body holds; a body that is not an object, or has no text
    // "error", falls back to the fixed word.
    const json::JsonValue* error = parsed && parsed->as_object() ? parsed->find("error") : nullptr;
    reply.error = error && error->as_text() ? *error->as_text() : std::string("unauthorized");
  } else {
    reply.kind = DaemonSessionReply::Kind::OtherStatus;
    reply.http_status = static_cast<std::uint16_t>(response.status);
  }
  return reply;
}

std::optional<native_transport::DaemonSessionStatus> parse_session_status(const daemon::DaemonResponse& response) {
  if (response.status != 200) return std::nullopt;
  return read_status_body(response.body.view());
}

std::string parse_session_error_code(std::string_view body) {
  const auto parsed = json::parse_json_value(body);
  if (!parsed || !parsed->as_object()) return "unknown";
  // Unlike the 401 branch above, the fallback is "unknown", so the two functions can name the same
  // body differently.
  return text_member(*parsed, "error").value_or("unknown");
}

boost::asio::awaitable<std::optional<native_transport::DaemonSessionStatus>> read_session_status(
    const api::ApiClient& client, daemon::Supervisor& supervisor, const daemon::DaemonConnection& connection) {
  auto calling = api::daemon_call(client, supervisor, connection, {"GET", std::string(kSessionStatusPath)});
  const auto reply = co_await std::move(calling);
  if (!reply) co_return std::nullopt;
  co_return parse_session_status(*reply);
}

boost::asio::awaitable<bool> daemon_reports_signed_out(const fw::SharedObjects& app,
                                                       const daemon::DaemonConnection& connection) {
  // Both handles stay in this coroutine's frame across the wait, because read_session_status takes
  // the objects by reference.
  const auto client = app.get<api::ApiClient>();
  const auto supervisor = app.get<daemon::Supervisor>();
  if (!client || !supervisor) co_return false;
  auto reading = read_session_status(*client, *supervisor, connection);
  const auto status = co_await std::move(reading);
  // False also covers a failed call or an unreadable reply, so it does not prove that the daemon
  // is signed in.
  co_return status && status->state == "signed_out";
}

}  // namespace vorn::desktop::session
