/*
 * Carries the page's requests to the daemon and its replies back, and asks the daemon to replace
 * its token. A request is read from the page's JSON, its path is normalized, and that normalized
 * path decides whether the request is answered here or sent, and whether the reply is screened
 * before it is written out as JSON text. Both commands first take a snapshot of the supervisor's
 * connection and make their call with it; the rotation takes a second one afterwards to compare
 * tokens.
 */
#include "lib/commands_api.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "automation_keys/key_text.hpp"
#include "common/secret.hpp"
#include "daemon/supervisor.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"

namespace vorn::desktop {
namespace {

constexpr std::string_view kAutomationResponse = "automation.response";
constexpr std::string_view kTokenUnchanged = "automation.token_unchanged";
constexpr std::string_view kAutomationKeysPath = "/v1/automation/api-keys";

// The array size is written by hand: an entry removed without lowering it would leave an empty
// view at the end, which would match an empty path.
constexpr std::array<std::string_view, 16> kNativeOnlyPaths = {
    "/v1/events/context",
    "/v1/sync/keys/setup",
    "/v1/sync/keys/recover",
    "/v1/sync/keys/rotation-code",
    "/v1/sync/keys/lock",
    "/v1/sync/keys/unlock",
    "/v1/daemon/token/rotate",
    "/v1/automation/api-keys/provision",
    "/v1/team/ownership-transfers/accept",
    "/v1/licence/session",
    "/v1/licence/native/begin",
    "/v1/licence/native/status",
    "/v1/licence/native/cancel",
    "/v1/licence/native/install",
    "/v1/licence/native/finalize",
    "/v1/licence/native/cancellation-complete",
};

std::string mismatch(const json::JsonValue& found, std::string_view expected) {
  std::string out = "invalid type: " + describe_json_value(found);
  out.append(", expected ").append(expected);
  return out;
}

// Only an absent member is "missing"; a null one is present and is refused as the wrong type.
Result<std::string, std::string> required_text(const json::JsonObject& req, std::string_view key) {
  const json::JsonValue* found = req.find(key);
  if (found == nullptr) return fail("missing field `" + std::string(key) + "`");
  if (const auto* text = found->as_text()) return *text;
  return fail(mismatch(*found, "a string"));
}

// An array of [name, value] string pairs; null and absent are none.
Result<std::optional<api::TextPairs>, std::string> optional_pairs(const json::JsonObject& req, std::string_view key) {
  const json::JsonValue* found = req.find(key);
  // Absent or null gives no list at all, while `[]` gives a list that is present but empty.
  if (found == nullptr || found->is_null()) return std::optional<api::TextPairs>();
  const auto* list = found->as_list();
  if (list == nullptr) return fail(mismatch(*found, "a sequence"));
  api::TextPairs pairs;
  pairs.reserve(list->size());
  for (const json::JsonValue& item : *list) {
    const auto* pair = item.as_list();
    if (pair == nullptr) return fail(mismatch(item, "a tuple of size 2"));
    // `["a","b","c"]` is refused with "invalid length 3, expected a tuple of size 2". The two
    // index accesses below depend on this check.
    if (pair->size() != 2) return fail("invalid length " + std::to_string(pair->size()) + ", expected a tuple of size 2");
    const auto* name = (*pair)[0].as_text();
    const auto* value = (*pair)[1].as_text();
    if (name == nullptr) return fail(mismatch((*pair)[0], "a string"));
    if (value == nullptr) return fail(mismatch((*pair)[1], "a string"));
    // Pairs keep the page's order, and a repeated name stays as separate pairs.
    pairs.emplace_back(*name, *value);
  }
  return std::optional<api::TextPairs>(std::move(pairs));
}

// Matches the key path itself and anything below it. The remainder must start with a slash, so
// "/v1/automation/api-keys/7" matches and "/v1/automation/api-keys-old" does not.
bool is_automation_key_path(std::string_view normalized) {
  return normalized == kAutomationKeysPath ||
         (normalized.starts_with(kAutomationKeysPath) && normalized.substr(kAutomationKeysPath.size()).starts_with('/'));
}

// Whether a reply on an automation key path may reach the page: no key text in its
// headers, and a body that is empty or one JSON value without key text.
bool passes_screening(const daemon::DaemonResponse& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (automation_keys::contains_api_key_text(name) || automation_keys::contains_api_key_text(value)) return false;
  }
  if (reply.body.empty()) return true;
  auto parsed = json::parse_json_value(reply.body.view());
  // A body that does not parse cannot be searched value by value, so it is refused rather than
  // passed on.
  if (!parsed) return false;
  const bool clean = !automation_keys::json_contains_api_key_text(*parsed);
  wipe_json_texts(*parsed);  // its texts are copies of secret bytes
  return clean;
}

// Written by hand to keep the order status, headers, body. Headers become an array of pairs, which
// preserves their order and repeats, and the body becomes one JSON string even when it holds JSON
// itself.
JsonText reply_json(const daemon::DaemonResponse& reply) {
  std::string out = "{\"status\":";
  json::append_unsigned(out, reply.status);
  out += ",\"headers\":[";
  for (std::size_t i = 0; i < reply.headers.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    json::append_quoted(out, reply.headers[i].first);
    out += ',';
    json::append_quoted(out, reply.headers[i].second);
    out += ']';
  }
  out += "],\"body\":";
  // Reserves for the body, an eighth more for escapes, and 3 for the two quotes and the closing
  // brace: an 800-byte body adds 800 + 100 + 3 = 903. A body with more escapes still fits, as the
  // string grows.
  out.reserve(out.size() + reply.body.size() + reply.body.size() / 8 + 3);
  json::append_quoted(out, reply.body.view());
  out += '}';
  return JsonText{std::move(out)};
}

// Coroutines of their own: a body's closure may be gone before its task ends. Each
// awaited task is made outside its co_await expression, whose temporaries this
// compiler may destroy twice.
boost::asio::awaitable<CommandResult> api_request(std::shared_ptr<ShellServices> services, CommandArgs args) {
  // Arguments are read before the services are looked at, so a malformed request gets the same
  // refusal whether or not there is a daemon to call.
  auto request = read_api_request(args.value("req"));
  if (!request) co_return fail_text(invalid_args(*find_command("api_request"), "req", request.error()));
  if (!services->supervisor || !services->api) co_return fail_unavailable("api_request");
  const auto connection = services->supervisor->connection_snapshot();
  if (!connection) co_return fail_text(connection.error());
  const auto normalized = api::normalize_api_path(request->path);
  if (!normalized) co_return fail_text(normalized.error());
  // Tested on the normalized path, not the page's own spelling, and before any call, so the daemon
  // never sees such a request from here.
  if (is_native_only_path(*normalized)) co_return JsonText{std::string(kNativeOnlyReply)};

  auto calling = api::daemon_call(*services->api, *services->supervisor, *connection, std::move(*request));
  auto reply = co_await std::move(calling);
  if (!reply) co_return fail_text(std::move(reply.error()));
  if (is_automation_key_path(*normalized) && !passes_screening(*reply)) {
    // The answer is a fixed text, so nothing from the refused reply goes into it.
    reply->body.release();
    co_return fail_text(std::string(kAutomationResponse));
  }
  JsonText text = reply_json(*reply);
  // Has to come after reply_json, which reads the body to copy it into the answer.
  reply->body.release();
  co_return text;
}

boost::asio::awaitable<CommandResult> api_token_rotate(std::shared_ptr<ShellServices> services) {
  if (!services->supervisor || !services->api) co_return fail_unavailable("api_token_rotate");
  const auto old = services->supervisor->connection_snapshot();
  if (!old) co_return fail_text(old.error());
  auto calling = api::daemon_call(*services->api, *services->supervisor, *old, {"POST", "/v1/daemon/token/rotate"});
  auto reply = co_await std::move(calling);
  // The rotation itself changes the token the barrier compares, so a changed
  // connection is what a rotation that worked may well end with.
  if (!reply && reply.error() != daemon::kConnectionChanged) co_return fail_text(std::string(kTokenUnchanged));
  // A reply with any status but 200 ends the command here. A 200 and a changed connection both go
  // on to the token comparison below.
  if (reply) {
    const bool rotated = reply->status == 200;
    reply->body.release();
    if (!rotated) co_return fail_text(std::string(kTokenUnchanged));
  }
  // Must be a fresh snapshot: `old` still holds the token from before the call.
  const auto now = services->supervisor->connection_snapshot();
  if (!now) co_return fail_text(now.error());
  // The comparison has the last word, so even a 200 is answered as unchanged while the supervisor
  // still reports the old token. The success answer says only that it worked and leaves the new
  // token out.
  if (now->token == old->token) co_return fail_text(std::string(kTokenUnchanged));
  json::JsonObject ok;
  ok.insert("ok", true);
  co_return json::JsonValue(std::move(ok));
}

}  // namespace

// Compares whole strings, so callers must normalize the path first, as api_request does.
bool is_native_only_path(std::string_view normalized) {
  return std::find(kNativeOnlyPaths.begin(), kNativeOnlyPaths.end(), normalized) != kNativeOnlyPaths.end();
}

Result<api::ApiRequest, std::string> read_api_request(const json::JsonValue& req) {
  const auto* object = req.as_object();
  if (object == nullptr) return fail(mismatch(req, "struct ApiRequest"));
  api::ApiRequest request;
  request.method = VORN_TRY(required_text(*object, "method"));
  request.path = VORN_TRY(required_text(*object, "path"));
  request.query = VORN_TRY(optional_pairs(*object, "query"));
  request.headers = VORN_TRY(optional_pairs(*object, "headers"));
  // An absent body and a null one both leave the request's body as it was constructed.
  if (const json::JsonValue* body = object->find("body"); body != nullptr && !body->is_null()) request.body = *body;
  return request;
}

void register_api_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  // The services pointer is passed by value, so the coroutine owns its share and does not depend
  // on this closure once started.
  bodies.set("api_request", TaskBody([services](CommandArgs args) { return api_request(services, std::move(args)); }));
  bodies.set("api_token_rotate", TaskBody([services](CommandArgs) { return api_token_rotate(services); }));
}

}  // namespace vorn::desktop
