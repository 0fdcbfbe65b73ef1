/*
 * Hands the sync vault to the daemon, posts one JSON body on the connection which that delivery
 * gave, and turns the answer into a public key state or a NativeSyncError.
 * send_native_sync_request runs these steps in order and stops at the first failure; read_reply
 * then judges status and body, with error_code_of picking the code out of an error reply.
 */
#include "native_sync/sync_request.hpp"

#include <optional>
#include <utility>

#include "api/api_client.hpp"
#include "json/reader.hpp"
#include "native_sync/deliver.hpp"

namespace vorn::desktop::native_sync {

namespace {

constexpr std::string_view kInvalidState = "daemon returned an invalid public sync-key state";
constexpr std::string_view kNoClient = "the daemon API client is not available";

// The error code of a daemon's error body: the top-level "code" text, else the
// top-level "error" text, else the "code" text inside an "error" object.
std::optional<std::string> error_code_of(std::string_view body) {
  const auto value = json::parse_json_value(body);
  if (!value) return std::nullopt;
  // A "code" that is not text does not end the search: {"code":7,"error":"x"} gives "x", and
  // {"error":{"code":"y"}} gives "y".
  const json::JsonValue* code = value->find("code");
  if (code != nullptr && code->as_text() != nullptr) return *code->as_text();
  const json::JsonValue* error = value->find("error");
  if (error == nullptr) return std::nullopt;
  if (error->as_text() != nullptr) return *error->as_text();
  const json::JsonValue* inner = error->find("code");
  if (inner != nullptr && inner->as_text() != nullptr) return *inner->as_text();
  return std::nullopt;
}

Result<SyncKeyState, NativeSyncError> read_reply(const daemon::DaemonResponse& response) {
  if (response.status == 200) {
    auto reply = SyncKeyReply::from_json(response.body.view());
    if (!reply) return fail(recovery_failed_error(std::string(kInvalidState)));
    return std::move(reply->key);
  }
  // Looked up at any status other than 200. A body that is not JSON or has no code gives nullopt,
  // which equals no text, so it ends in the general error below, where the HTTP status is all that
  // is told of the answer.
  if (error_code_of(response.body.view()) == "sync.recovery_invalid") {
    return fail(
        NativeSyncError{"sync.recovery_outdated", "the current recovery code was rejected by the sync key", 400});
  }
  return fail(recovery_failed_error("daemon rejected the native sync request (HTTP " +
                                    std::to_string(response.status) + ")"));
}

}  // namespace

boost::asio::awaitable<Result<SyncKeyState, NativeSyncError>> send_native_sync_request(fw::AppHandle app,
                                                                                      std::string path,
                                                                                      SecretBytes body) {
  auto delivered = co_await deliver_sync_vault(app);
  if (!delivered) co_return fail(recovery_failed_error(std::move(delivered.error())));
  const auto client = app.state<api::ApiClient>();
  const auto supervisor = app.state<daemon::Supervisor>();
  if (!client || !supervisor) co_return fail(recovery_failed_error(std::string(kNoClient)));
  // Named, not a temporary of the awaited expression: this compiler destroys such
  // a coroutine argument twice. daemon_call wipes the body once the request is built.
  api::ApiRequest request{"POST", std::move(path), {}, {}, api::RequestBody(std::move(body))};
  auto response = co_await api::daemon_call(*client, *supervisor, *delivered, std::move(request));
  if (!response) co_return fail(recovery_failed_error(std::move(response.error())));
  auto state = read_reply(*response);
  // read_reply works on a view of this body, so the wipe has to come after it; the state it
  // returns owns its strings.
  response->body.release();
  co_return state;
}

}  // namespace vorn::desktop::native_sync
