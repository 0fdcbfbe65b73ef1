/*
 * Carries a sync reset from the account service's committed receipt to the daemon's new keys.
 * prepare_sync_reset delivers the vault, pins who is signed in and to which daemon generation,
 * then confirms ownership and the receipt; its ResetSetupContext is what send_reset_init_request
 * needs to post the recovery code. Since a sign-out, a lock or a daemon restart can happen during
 * any wait, the pinned authority is compared again after the network steps, and a result obtained
 * under a changed authority is dropped.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/api_client.hpp"
#include "cloud/account_service.hpp"
#include "cloud/cloud_client.hpp"
#include "common/secret.hpp"
#include "json/record_fields.hpp"
#include "native_sync/deliver.hpp"
#include "native_sync/sync_reset.hpp"
#include "records/forms.hpp"
#include "session/sync_vault.hpp"
#include "signin/signin_state.hpp"
#include "web_url/web_url.hpp"

namespace vorn::desktop::native_sync {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kReceiptLimit = 65536;

// The daemon's 200 reply to a reset initialisation.
struct ResetInitReply {
  std::string reset_id;
  std::uint64_t sync_generation = 0;
  SyncKeyState key;
  VORN_JSON_RECORD(ResetInitReply);
};

void wipe(std::string& text) {
  // Zeroes the whole capacity, not just the current length, before clear() sets the length to
  // zero.
  secure_zero(text.data(), text.capacity());
  text.clear();
}

std::optional<events::PrincipalKnown> known(const events::EventsPrincipal& principal) {
  if (const auto* k = std::get_if<events::PrincipalKnown>(&principal)) return *k;
  return std::nullopt;
}

// The account-service client is the built-in origin exactly, and nothing else.
bool is_builtin_origin(const cloud::CloudClient& client) {
  const auto url = parse_web_url(client.base());
  if (!url || !url->username.empty() || !url->password.empty() || url->opaque_path || url->query ||
      url->fragment) {
    return false;
  }
  // Root means no path at all or a single empty segment, as a lone slash gives. The text must
  // still equal the built-in origin character for character, so a differently spelled form of the
  // same address is refused.
  const bool root = url->path.empty() || (url->path.size() == 1 && url->path.front().empty());
  return root && client.base() == cloud::builtin_account_service();
}

// GET the reset status with `token` and check it against `intent`.
asio::awaitable<Result<std::uint64_t, std::string>> committed_receipt(const cloud::CloudClient& client,
                                                                      const ResetInitIntent& intent,
                                                                      const SecretText& token) {
  if (!is_builtin_origin(client)) co_return fail(std::string(kReceiptUnavailable));
  // An intent from read_reset_intent holds UUIDs, made of hex digits and hyphens, so nothing in
  // the path or query needs escaping.
  std::string path = "/v1/workspaces/" + std::string(intent.expected_workspace_id.view()) +
                     "/sync/reset?reset_id=" + std::string(intent.reset_id.view());
  // The request gets its own copy of the token and the caller keeps the original to release. The
  // awaitable is named before it is awaited, which keeps the SecretText from being a temporary of
  // the awaited expression; send_native_sync_request tells why that matters.
  auto sending = cloud::cloud_send_json(client, cloud::CloudMethod::Get, std::move(path), SecretText(token.view()));
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::string(kReceiptUnavailable));
  // Starts as a failure, so a wrong status, an unread body or one above kReceiptLimit falls
  // through to the same refusal as a receipt that does not match.
  Result<std::uint64_t> version = fail_msg("unread");
  if (reply->status == 200 && reply->body_read && reply->body.size() <= kReceiptLimit) {
    version = validate_reset_receipt(reply->body.view(), intent);
  }
  reply->body.release();
  if (!version) co_return fail(std::string(kReceiptUnavailable));
  co_return *version;
}

}  // namespace

VORN_JSON_FIELDS(ResetInitReply, "struct ResetInitReply", json::field<&ResetInitReply::reset_id>("reset_id"),
                 json::field<&ResetInitReply::sync_generation>("sync_generation"),
                 json::field<&ResetInitReply::key>("key"));

Result<SyncAuthority, std::string> sync_authority_snapshot(session::SessionManager& manager,
                                                           std::uint64_t generation) {
  const auto barrier = manager.events_barrier();
  // Held until the function returns, so the principal, the readiness, the vault state and the
  // revision are all read under one hold of the barrier.
  auto held = barrier->lock();
  if (!held) return fail(std::string(kIdentityUnavailable));
  auto principal = known(manager.events_principal());
  if (!principal) return fail(std::string(kAuthorityChanged));
  // Locking the sync keys clears sync_ready, so a vault locked after its delivery is caught here,
  // before the revision is compared.
  if (!manager.sync_ready_for(generation)) return fail(std::string(kAuthorityChanged));
  if (session::sync_vault_state(*manager.sync_vault()).state != session::VaultState::ready) {
    return fail(std::string(kAuthorityChanged));
  }
  std::uint64_t revision = 0;
  {
    // The inner block gives the session state back as soon as the counter is copied.
    const auto state = manager.lock_state();
    revision = state->change_counter;
  }
  return SyncAuthority{std::move(*principal), revision, generation};
}

Result<void, std::string> check_sync_authority(session::SessionManager& manager, const SyncAuthority& saved) {
  auto now = sync_authority_snapshot(manager, saved.generation);
  if (!now) return fail(std::move(now.error()));
  // Compares principal, revision and generation together. If the revision was pinned at 7 and a
  // lock command has raised change_counter to 8, the check fails even when the same user is still
  // signed in.
  if (*now != saved) return fail(std::string(kAuthorityChanged));
  return {};
}

Result<void, std::string> check_sync_context(const ResetSetupContext& context) {
  const auto supervisor = context.app.state<daemon::Supervisor>();
  // The connection is tested before the authority, so a replaced daemon is reported as
  // kConnectionChanged and not as a change of authority.
  if (!supervisor || !supervisor->ensure_same_connection(context.connection)) {
    return fail(std::string(kConnectionChanged));
  }
  return check_sync_authority(*signin::session_manager_of(context.app), context.authority);
}

bool is_workspace_owner(const std::vector<cloud::Workspace>& workspaces, const events::PrincipalKnown& principal) {
  return std::any_of(workspaces.begin(), workspaces.end(), [&](const cloud::Workspace& w) {
    // A workspace without a role holds an empty optional, which does not equal "owner".
    return w.id == principal.workspace_id && w.role == std::optional<std::string>("owner");
  });
}

asio::awaitable<Result<ResetSetupContext, std::string>> prepare_sync_reset(
    fw::AppHandle app, std::shared_ptr<session::SessionManager> manager, ResetInitIntent intent) {
  const auto first = known(manager->events_principal());
  // Checked before the vault is delivered, so an intent for another workspace has no effect on the
  // daemon.
  if (!first || first->workspace_id != intent.expected_workspace_id.view()) {
    co_return fail(std::string(kWorkspaceChanged));
  }
  auto delivering = deliver_sync_vault(app);
  auto connection = co_await std::move(delivering);
  if (!connection) co_return fail(std::move(connection.error()));
  // The snapshot below needs the connection's epoch and so cannot be taken before the wait.
  // Without this comparison, a user who signed in during the delivery would be pinned as if they
  // had started the reset.
  if (known(manager->events_principal()) != first) co_return fail(std::string(kAuthorityChanged));
  auto authority = sync_authority_snapshot(*manager, connection->epoch);
  if (!authority) co_return fail(std::move(authority.error()));

  auto locking = manager->operations().lock();
  const std::shared_ptr<void> held = co_await std::move(locking);
  // Waiting for the operations lock may take a while, and the authority was pinned before it, so
  // it is compared again. `held` then keeps the lock until this coroutine returns.
  if (auto same = check_sync_authority(*manager, *authority); !same) co_return fail(std::move(same.error()));
  if (authority->principal.workspace_id != intent.expected_workspace_id.view()) {
    co_return fail(std::string(kWorkspaceChanged));
  }
  auto refreshing = manager->fresh_access_token(false);
  auto fresh = co_await std::move(refreshing);
  if (!fresh) co_return fail(std::string(kAuthorizationUnavailable));
  SecretText token = std::move(fresh->token);
  // The steps that use the token sit in a lambda so that each early co_return still reaches
  // token.release() below. It captures by reference, which holds because it is awaited to its end
  // while these locals are alive.
  const auto run = [&]() -> asio::awaitable<Result<std::uint64_t, std::string>> {
    if (auto same = check_sync_authority(*manager, *authority); !same) co_return fail(std::move(same.error()));
    const cloud::CloudClient* client = manager->parts().cloud_client.get();
    if (client == nullptr) co_return fail(std::string(kAuthorizationUnavailable));
    auto fetching = cloud::fetch_me(*client, SecretText(token.view()));
    auto me = co_await std::move(fetching);
    if (!me) co_return fail(std::string(kAuthorizationUnavailable));
    if (auto same = check_sync_authority(*manager, *authority); !same) co_return fail(std::move(same.error()));
    const events::PrincipalKnown& p = authority->principal;
    // The account service must name the same user and device as the pinned principal; otherwise
    // the ownership it reports would belong to someone else.
    if (me->user.id != p.user_id || me->device.device_id != p.device_id || !is_workspace_owner(me->workspaces, p)) {
      co_return fail(std::string(kNotOwner));
    }
    auto fetching_receipt = committed_receipt(*client, intent, token);
    auto version = co_await std::move(fetching_receipt);
    if (!version) co_return version;
    // A valid receipt is still thrown away if the authority changed while it was being fetched.
    if (auto same = check_sync_authority(*manager, *authority); !same) co_return fail(std::move(same.error()));
    co_return version;
  };
  auto running = run();
  auto version = co_await std::move(running);
  token.release();
  if (!version) co_return fail(std::move(version.error()));
  // The operations lock ends with this return, so the context carries the connection and authority
  // for send_reset_init_request to check again.
  co_return ResetSetupContext{std::move(*connection), std::move(intent), std::move(*authority), app, *version};
}

asio::awaitable<Result<SyncKeyState, std::string>> send_reset_init_request(const ResetSetupContext& context,
                                                                          const SecretText& file_code) {
  // Done before the body is built, so a stale context fails without another copy of the recovery
  // code being made.
  if (auto same = check_sync_context(context); !same) co_return fail(std::move(same.error()));
  const auto client = context.app.state<api::ApiClient>();
  const auto supervisor = context.app.state<daemon::Supervisor>();
  if (!client || !supervisor) co_return fail(std::string(kConnectionChanged));
  // Canonical codes and validated identifiers: nothing to escape.
  SecretBytes body;
  // Apart from the code, the body takes at most 182 bytes: 90 of fixed JSON text, two 36-character
  // UUIDs and up to 20 digits. A code of up to 74 bytes therefore fits without the buffer having
  // to grow.
  body.reserve(256);
  body.append(std::string_view(R"({"recovery_code":")"));
  body.append(file_code.view());
  body.append(std::string_view(R"(","reset":{"expected_workspace_id":")"));
  body.append(context.intent.expected_workspace_id.view());
  body.append(std::string_view(R"(","reset_id":")"));
  body.append(context.intent.reset_id.view());
  body.append(std::string_view(R"(","sync_generation":)"));
  body.append(std::to_string(context.intent.sync_generation));
  body.append(std::string_view("}}"));
  api::ApiRequest request{"POST", std::string(kResetSetupPath), {}, {}, api::RequestBody(std::move(body))};
  auto calling = api::daemon_call(*client, *supervisor, context.connection, std::move(request));
  auto response = co_await std::move(calling);
  if (!response) co_return fail(std::move(response.error()));
  // Comes before the status is looked at: an answer that arrived after the connection or authority
  // changed is not used, whatever it says. The body is wiped on this path as well.
  if (auto same = check_sync_context(context); !same) {
    response->body.release();
    co_return fail(std::move(same.error()));
  }
  if (response->status != 200) {
    response->body.release();
    co_return fail(std::string(kResetNotDone));
  }
  auto reply = ResetInitReply::from_json(response->body.view());
  response->body.release();
  if (!reply) co_return fail(std::string(kInvalidResetReply));
  const SyncKeyState& key = reply->key;
  // Binds the answer to this reset. With next_key_version 3, the key state must be ready with
  // active version 3 and no missing or unconfirmed versions; an absent active version compares
  // unequal and fails.
  const bool bound = reply->reset_id == context.intent.reset_id.view() &&
                     reply->sync_generation == context.intent.sync_generation &&
                     key.workspace_id == context.authority.principal.workspace_id &&
                     key.active_key_version == context.next_key_version && key.state == SyncKeyStatus::ready &&
                     key.missing_versions.empty() && key.unconfirmed_versions.empty();
  // After the comparison, which reads it, and before both returns, so the identifier is wiped
  // whether or not the reply was bound.
  wipe(reply->reset_id);
  if (!bound) co_return fail(std::string(kInvalidResetBinding));
  co_return std::move(reply->key);
}

}  // namespace vorn::desktop::native_sync
