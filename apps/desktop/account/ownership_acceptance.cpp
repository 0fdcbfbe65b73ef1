/*
 * Accepts ownership of a team workspace through the daemon and saves the returned recovery code at
 * the chosen path. accept_team_ownership runs the sequence: the sync vault is delivered, both
 * workspaces are compared with the expected one, a key is derived from the token, an earlier
 * acceptance is looked up, a new one is posted if needed, the code is saved and the daemon's
 * record is cleared. All three kinds of request carry the same key, so a repeated run with the
 * same token refers to the same acceptance. Saving comes before clearing, so a failed save does
 * not delete the record.
 */
#include "account/ownership_acceptance.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cloud/record_io.hpp"
#include "delivery_guard/required_state.hpp"
#include "json/pull_object.hpp"
#include "json/pull_reader.hpp"
#include "native_sync/deliver.hpp"
#include "recovery_file/recovery_file.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::account {
namespace {

using cloud::CloudError;

// Hashed into every key, so changing a single byte changes all of them, and an acceptance pending
// under an old key would no longer be looked up.
constexpr std::string_view kKeyLabel = "vorn/cli/ownership-acceptance/idempotency/v1";
constexpr std::string_view kInvalidReplyCode = "sync.invalid_response";
constexpr std::string_view kInvalidReply = "the daemon returned an invalid ownership acceptance response";
constexpr std::string_view kReplyWhat = "struct Reply";
// The order matters: a key's position here is the index that read_acceptance_reply switches on.
constexpr std::array<std::string_view, 3> kReplyKeys = {"workspace_id", "owner_user_id", "recovery_code"};
constexpr std::string_view kErrorWhat = "struct ErrorCode";
constexpr std::array<std::string_view, 1> kErrorKeys = {"error"};

// The daemon's error codes the desktop keeps; any other is not passed on.
constexpr std::array<std::string_view, 22> kKnownCodes = {
    "ownership.conflict",       "sync.locked",           "sync.conflict",           "sync.read_only",
    "sync.lease_held",          "sync.lease_lost",       "sync.pending_key",        "sync.key_version",
    "sync.quota_exceeded",      "sync.invalid_bundle",   "sync.upload_expired",     "sync.claim_required",
    "sync.resource_limit",      "sync.feature_disabled", "sync.object_too_large",   "sync.checksum_mismatch",
    "sync.upload_incomplete",   "sync.store_unavailable", "sync.transfer_conflict", "sync.unsupported_cookie",
    "sync.idempotency_conflict", "sync.envelope_unconfirmed"};

// The padding character "=" is not in the set, so padded text is refused.
bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

CloudError invalid_reply() { return {std::string(kInvalidReplyCode), std::string(kInvalidReply), 502, std::nullopt}; }

// Status 0 marks a failure that did not come with an HTTP status from the daemon.
CloudError call_failed(std::string sentence) {
  return {std::string(kAcceptanceFailedCode), std::move(sentence), 0, std::nullopt};
}

CloudError workspace_changed() {
  return {std::string(kWorkspaceChangedCode), std::string(kWorkspaceChanged), 409, std::nullopt};
}

// An answer the step did not expect: the daemon's kept code, else the command's.
CloudError rejection(const daemon::DaemonResponse& reply) {
  // The daemon's own message and details are dropped. A 409 with the error "sync.locked" keeps
  // that code, while an unlisted one becomes the general acceptance failure; the status is 409 in
  // both cases.
  const auto code = known_daemon_error_code(reply.body.view());
  return {std::string(code.value_or(kAcceptanceFailedCode)), std::string(kOwnershipRejected),
          static_cast<std::uint16_t>(reply.status), std::nullopt};
}

// Sends one request on the daemon's connection; the caller reads the reply and
// releases it.
boost::asio::awaitable<Result<daemon::DaemonResponse, CloudError>> send(OwnershipDaemon& daemon,
                                                                         api::ApiRequest request) {
  // A call that brings no response turns into the command's own error with the transport's
  // sentence, whereas a response of any status is handed back for the caller to judge.
  auto response = co_await api::daemon_call(daemon.client, daemon.supervisor, daemon.connection, std::move(request));
  if (!response) co_return fail(call_failed(std::move(response.error())));
  co_return std::move(*response);
}

// The reply of a 200, or the invalid-reply error; the response is wiped either way.
Result<AcceptanceReply, CloudError> reply_of(daemon::DaemonResponse& response) {
  // Parsed before the release, since the reader works on a view of the body. The reply has its own
  // copies of the three texts and stays valid afterwards.
  auto reply = read_acceptance_reply(response.body.view());
  response.body.release();
  if (!reply) return fail(invalid_reply());
  return std::move(*reply);
}

}  // namespace

bool is_transfer_token(std::string_view token) {
  // The length is exact: 43 characters of the set pass, 42 or 44 do not.
  return token.size() == 43 && std::all_of(token.begin(), token.end(), is_base64url);
}

bool is_lower_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens must stand at exactly these four places and lower-case hexadecimal digits everywhere
    // else. Upper-case digits fail, and the version digit is not examined.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

// The same token gives the same key each time, which is what lets a later run find an acceptance
// that an earlier one left pending.
std::string derive_acceptance_idempotency_key(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Hashed between label and token as a separator: the label has no zero byte, so the end of the
  // label and the start of the token cannot be confused.
  const unsigned char zero = 0;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool hashed = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context.get(), kKeyLabel.data(), kKeyLabel.size()) == 1 &&
                      EVP_DigestUpdate(context.get(), &zero, 1) == 1 &&
                      EVP_DigestUpdate(context.get(), token.data(), token.size()) == 1 &&
                      EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == 32;
  if (!hashed) std::abort();  // SHA-256 of memory does not fail
  // Sets the version digit to 4 and the variant bits to binary 10, as in a random UUID. A seventh
  // byte of 0xAB becomes 0x4B, and a ninth byte of 0xC5 becomes 0x85.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string key;
  key.reserve(36);
  // Uses the first 16 of the 32 digest bytes. Hyphens before bytes 4, 6, 8 and 10 give groups of
  // 8, 4, 4, 4 and 12 digits, so 32 digits and 4 hyphens fill the 36 reserved characters, in the
  // form is_lower_uuid accepts.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) key.push_back('-');
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0F]);
  }
  // The digest comes from the secret token, so the whole array is wiped, including the half that
  // did not go into the key.
  secure_zero(digest.data(), digest.size());
  return key;
}

std::optional<AcceptanceReply> read_acceptance_reply(std::string_view body) {
  json::PullReader r(body);
  AcceptanceReply reply;
  const auto read_field = [&](std::size_t i) {
    switch (i) {
      case 0: return cloud::detail::read_text(r, reply.workspace_id);
      case 1: return cloud::detail::read_text(r, reply.owner_user_id);
      default: return r.read_string(reply.recovery_code);
    }
  };
  // The body may be an object or an array in key order, and r.end() refuses anything after it. The
  // fields are judged below, once the whole text has been read.
  const bool ok = json::read_object_or_tuple(
                      r, kReplyWhat, kReplyKeys, 0, kReplyKeys.size(),
                      [](std::string_view key) { return cloud::detail::match_key(kReplyKeys, key); }, read_field) &&
                  r.end();
  // Both ids must be lower-case UUIDs and the recovery code must parse, so a malformed code is
  // refused here, before it can reach the file.
  if (!ok || !is_lower_uuid(reply.workspace_id) || !is_lower_uuid(reply.owner_user_id) ||
      !recovery_file::parse_recovery_code(reply.recovery_code.view())) {
    return std::nullopt;  // the code read so far goes with `reply`, wiped
  }
  return reply;
}

std::optional<std::string_view> known_daemon_error_code(std::string_view body) {
  json::PullReader r(body);
  SecretText code;
  const auto read_code = [&](std::size_t) { return r.read_string(code); };
  // Members beside "error" are the daemon's own (message, details); only "error" counts.
  const bool read = r.peek() == '['
                        ? json::read_tuple(r, kErrorWhat, kErrorKeys.size(), kErrorKeys.size(), read_code)
                        : json::read_object(
                              r, kErrorWhat, kErrorKeys, 0, true,
                              [](std::string_view key) { return cloud::detail::match_key(kErrorKeys, key); }, read_code);
  if (!read || !r.end()) return std::nullopt;
  const auto found = std::find(kKnownCodes.begin(), kKnownCodes.end(), code.view());
  if (found == kKnownCodes.end()) return std::nullopt;
  // Returns the table's own text, not a view of `code`, which is wiped on return. The result
  // therefore stays valid after the response body has been released.
  return *found;
}

SecretBytes acceptance_body(std::string_view expected_workspace_id, std::string_view token) {
  // Both texts passed their checks, which leave nothing to escape; the keys go in
  // byte order.
  SecretBytes body;
  // Reserved up front so that the appends fit one buffer and the token is not copied around by
  // growth.
  body.reserve(49 + expected_workspace_id.size() + token.size());
  body.append(R"({"expected_workspace_id":")");
  body.append(expected_workspace_id);
  body.append(R"(","token":")");
  body.append(token);
  body.append(R"("})");
  return body;
}

api::ApiRequest ownership_acceptance_request(std::string_view method, std::string_view key,
                                             std::optional<SecretBytes> body) {
  // The request kinds share one path and differ in method and body; the key travels as a header.
  // Without a body the field is left unset.
  api::ApiRequest request{std::string(method), std::string(kOwnershipAcceptPath), std::nullopt,
                          api::TextPairs{{"idempotency-key", std::string(key)}}, std::nullopt};
  if (body) request.body = api::RequestBody(std::move(*body));
  return request;
}

boost::asio::awaitable<Result<Fetched, CloudError>> fetch_ownership_acceptance(OwnershipDaemon& daemon,
                                                                               std::string key) {
  api::ApiRequest request = ownership_acceptance_request("GET", key, std::nullopt);
  auto response = co_await send(daemon, std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (response->status == 200) {
    auto reply = reply_of(*response);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Fetched{Fetched::Kind::reply, std::move(*reply)};
  }
  // Needs both the status and the code: a 409 with "sync.locked" is not this conflict and is
  // returned as an error.
  const bool conflict =
      response->status == 409 && known_daemon_error_code(response->body.view()) == kOwnershipConflictCode;
  const bool none = response->status == 404;
  // Built before the release, because the daemon's code is read from the body. It goes unused when
  // the answer is one of the two expected kinds.
  CloudError rejected = rejection(*response);
  response->body.release();
  if (none) co_return Fetched{Fetched::Kind::nothing_pending, std::nullopt};
  if (conflict) co_return Fetched{Fetched::Kind::conflict, std::nullopt};
  co_return fail(std::move(rejected));
}

boost::asio::awaitable<Result<AcceptanceReply, CloudError>> accept_ownership_daemon(OwnershipDaemon& daemon,
                                                                                   std::string key,
                                                                                   SecretBytes body) {
  api::ApiRequest request = ownership_acceptance_request("POST", key, std::move(body));
  auto response = co_await send(daemon, std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  // A 200 with an unreadable body ends as the invalid-reply error, not as a rejection.
  if (response->status == 200) co_return reply_of(*response);
  CloudError rejected = rejection(*response);
  response->body.release();
  co_return fail(std::move(rejected));
}

boost::asio::awaitable<Result<void, CloudError>> clear_ownership_acceptance(OwnershipDaemon& daemon,
                                                                            std::string key) {
  api::ApiRequest request = ownership_acceptance_request("DELETE", key, std::nullopt);
  auto response = co_await send(daemon, std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  // Success is a 204 alone. A 404, which the lookup accepts as nothing pending, is an error here.
  const bool done = response->status == 204;
  CloudError rejected = rejection(*response);
  response->body.release();
  if (!done) co_return fail(std::move(rejected));
  co_return Result<void, CloudError>();
}

// `token` is a reference used after several waits, so the caller must keep it alive until the
// coroutine finishes. The other arguments are copies in this frame.
boost::asio::awaitable<Result<Acceptance, CloudError>> accept_team_ownership(fw::AppHandle app,
                                                                             const SecretText& token,
                                                                             std::string expected_workspace_id,
                                                                             std::filesystem::path chosen) {
  constexpr const char* kWhat = "the team ownership acceptance";
  const auto manager = delivery_guard::required(app.state<session::SessionManager>(), kWhat, "SessionManager");
  const auto supervisor = delivery_guard::required(app.state<daemon::Supervisor>(), kWhat, "Supervisor");
  const auto client = delivery_guard::required(app.state<api::ApiClient>(), kWhat, "ApiClient");

  auto delivered = co_await native_sync::deliver_sync_vault(app);
  if (!delivered) co_return fail(call_failed(std::move(delivered.error())));
  // The delivery returns the connection it used, and every request below goes out on that one.
  // `daemon` refers to objects kept alive by the shared pointers above.
  OwnershipDaemon daemon{*client, *supervisor, std::move(*delivered)};

  // A daemon state that cannot be read is reported as a changed workspace, since agreement cannot
  // be shown.
  const auto status = co_await manager->read_daemon_session_state(daemon.client, daemon.supervisor, daemon.connection);
  if (!status) co_return fail(workspace_changed());
  const std::optional<std::string> session_workspace = manager->workspace_id();
  // Both sides must agree before the token is sent: the desktop's session and the daemon. A
  // session without a workspace is empty and counts as different.
  if (session_workspace != expected_workspace_id || status->workspace_id != expected_workspace_id) {
    co_return fail(workspace_changed());
  }

  const std::string key = derive_acceptance_idempotency_key(token.view());
  auto fetched = co_await fetch_ownership_acceptance(daemon, key);
  if (!fetched) co_return fail(std::move(fetched.error()));
  // Filled already if an acceptance was pending, otherwise empty until one of the branches below
  // sets it. Each branch either sets it or returns, so it holds a value after them.
  std::optional<AcceptanceReply> reply = std::move(fetched->reply);
  if (fetched->kind == Fetched::Kind::nothing_pending) {
    SecretBytes body = acceptance_body(expected_workspace_id, token.view());
    auto accepted = co_await accept_ownership_daemon(daemon, key, std::move(body));
    if (!accepted) co_return fail(std::move(accepted.error()));
    reply = std::move(*accepted);
  } else if (fetched->kind == Fetched::Kind::conflict) {
    SecretBytes body = acceptance_body(expected_workspace_id, token.view());
    auto accepted = co_await accept_ownership_daemon(daemon, key, std::move(body));
    if (!accepted) {
      // Errors other than a repeated conflict return at once and leave the daemon's record alone,
      // so a later run can look it up again. After a lookup conflict and a second conflict on the
      // POST, the record is cleared and that 409 is returned; if the clearing fails, its error is
      // returned instead.
      if (accepted.error().status != 409 || accepted.error().code != kOwnershipConflictCode) {
        co_return fail(std::move(accepted.error()));
      }
      // Withdrawn, the acceptance stays undone: the conflict is the answer.
      auto cleared = co_await clear_ownership_acceptance(daemon, key);
      if (!cleared) co_return fail(std::move(cleared.error()));
      co_return fail(std::move(accepted.error()));
    }
    reply = std::move(*accepted);
  }

  // Tested before saving, so a recovery code for another workspace is not written to the chosen
  // path.
  if (reply->workspace_id != expected_workspace_id) co_return fail(workspace_changed());
  auto saved = recovery_file::save_recovery_code(chosen, reply->recovery_code.view());
  // Released whether or not the save succeeded, as the code is not needed past this point.
  reply->recovery_code.release();
  if (!saved) co_return fail(call_failed(std::move(saved.error())));
  // Reached after a successful save. If this request fails the command reports an error although
  // the file exists, and a repeat with the same token starts with the lookup again.
  auto cleared = co_await clear_ownership_acceptance(daemon, key);
  if (!cleared) co_return fail(std::move(cleared.error()));
  co_return Acceptance{std::move(reply->workspace_id), std::move(reply->owner_user_id)};
}

}  // namespace vorn::desktop::account
