/*
 * Turns failures into the fixed errors an SDK client sees. A runtime error is first flattened into
 * a ClientFailure, which map_client_error then classifies by a fixed order of tests. A daemon's
 * HTTP reply is parsed strictly and only selects a code; the text shown comes from the code table.
 * The only shared state is the caller's cancel flag, which is read and never written.
 */
#include "sdk/client_error.hpp"

#include <algorithm>
#include <cerrno>

#include "json/reader.hpp"
#include "json/text.hpp"

namespace vorn::sdk {
namespace {

constexpr bool rows_in_code_order() {
  for (std::size_t i = 0; i < kClientCodes.size(); ++i) {
    if (static_cast<std::size_t>(kClientCodes[i].id) != i) return false;
  }
  return true;
}
// client_error indexes the table by enumerator value, so a row out of order would give a client
// another code's status and message. This stops the build instead.
static_assert(rows_in_code_order());

// Counted in bytes, not characters: 120 two-byte letters reach the limit.
constexpr std::size_t kDaemonMessageLimit = 240;

// No C0 control, DEL or C1 control; the text is valid UTF-8, so a C1 control is
// the pair C2 80 to C2 9F.
bool is_plain_message(std::string_view text) {
  if (text.empty() || text.size() > kDaemonMessageLimit) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // C2 A0, a no-break space, passes because A0 is above 9F.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// The code of a daemon failure reply: a strict JSON object of exactly "error" and
// "message", or those and an object "details", whose pair of status and error the
// daemon table knows. Anything else is a transport failure.
ClientCode daemon_reply_code(const client::HttpFailure& failure) {
  const std::string_view body = failure.body;
  // A byte order mark is itself valid UTF-8, so it needs its own test.
  if (body.starts_with("\xef\xbb\xbf") || !json::is_valid_utf8(body)) return ClientCode::transport;
  const auto value = json::parse_release_json(body);
  if (!value || !value->is_object()) return ClientCode::transport;
  const json::JsonObject& reply = *value->as_object();
  const json::JsonValue* error = reply.find("error");
  const json::JsonValue* message = reply.find("message");
  const json::JsonValue* details = reply.find("details");
  // Without "details" the size must be 2, so an unknown third member makes the reply a transport
  // failure.
  const std::size_t expected = details == nullptr ? 2 : 3;
  if (reply.size() != expected || error == nullptr || message == nullptr) return ClientCode::transport;
  if (details != nullptr && !details->is_object()) return ClientCode::transport;
  if (!error->is_text() || !message->is_text() || !is_plain_message(*message->as_text())) {
    return ClientCode::transport;
  }
  // Status and error must match in the same row: 503 with "runtime.unavailable" is not_running,
  // but 500 with "unauthorized" matches nothing and becomes transport.
  const auto row = std::ranges::find_if(kDaemonErrors, [&](const DaemonErrorRow& r) {
    return r.status == failure.status && r.error == *error->as_text();
  });
  return row == kDaemonErrors.end() ? ClientCode::transport : row->code;
}

}  // namespace

ClientError client_error(ClientCode code) {
  const ClientCodeRow& row = kClientCodes[static_cast<std::size_t>(code)];
  return client_error(code, std::string(row.message));
}

ClientError client_error(ClientCode code, std::string message) {
  const ClientCodeRow& row = kClientCodes[static_cast<std::size_t>(code)];
  return ClientError{row.code, std::move(message), row.status, row.next_action};
}

bool counts_as_timeout(SystemErrorCode code) {
  if (code.system == ErrorCodeSystem::posix) return code.code == ETIMEDOUT;
  return std::ranges::find(kWindowsTimeoutCodes, code.code) != kWindowsTimeoutCodes.end();
}

ClientFailure deadline_failure() {
  ClientFailure failure;
  // This flag alone decides the mapping; map_client_error returns timeout before it looks at the
  // text.
  failure.timed_out = true;
  failure.text = "native operation unavailable";
  return failure;
}

ClientFailure client_failure(runtime::IoError error) {
  ClientFailure failure;
  failure.timed_out = error.kind() == platform::ErrorKind::TimedOut;
  if (const auto* os = error.os_error()) {
    // The raw number is tagged with the host's system, since counts_as_timeout reads the same
    // number differently for each.
    failure.os_error = SystemErrorCode{kHostErrorCodes, os->code};
  } else if (const auto* diagnosed = error.diagnosed(); diagnosed != nullptr && diagnosed->os_error) {
    failure.os_error = SystemErrorCode{kHostErrorCodes, *diagnosed->os_error};
  }
  if (const auto* http = error.detail<client::HttpFailure>()) {
    failure.text = client::http_failure_text(*http);
    failure.http = *http;
  } else {
    failure.text = runtime::display_text(error);
  }
  return failure;
}

ClientError map_client_error(ClientFailure failure, const CancelFlag& cancel) {
  // The order of tests matters: cancellation beats everything, and a time-out beats an HTTP reply,
  // whose body is then not read.
  if (cancel.load(std::memory_order_acquire)) return client_error(ClientCode::cancelled);
  if (failure.timed_out || (failure.os_error && counts_as_timeout(*failure.os_error))) {
    return client_error(ClientCode::timeout);
  }
  if (failure.http) return client_error(daemon_reply_code(*failure.http));
  // Reached only without a stored reply, when the text prefix is the one remaining sign of an HTTP
  // failure.
  if (failure.text.starts_with(client::kHttpFailurePrefix)) return client_error(ClientCode::transport);
  return client_error(ClientCode::not_running);
}

}  // namespace vorn::sdk
