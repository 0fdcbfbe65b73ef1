/*
 * Gives the daemon its own session for the workspace the shell is signed in to. A check first
 * compares the daemon's session with the shell's and follows a logout made on the daemon's side;
 * if there was none, a refresh grant is taken or minted, saved, and posted to the daemon for
 * adoption. Minting and the token step run under the manager's operations lock, which is released
 * before the daemon is called. The state lock is never held across a co_await, so facts read
 * earlier are checked again after the cloud answers.
 */
#include "delivery_guard/delivery.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "api/api_client.hpp"
#include "cloud/cloud_client.hpp"
#include "delivery_guard/handover.hpp"
#include "delivery_guard/required_state.hpp"
#include "delivery_guard/sign_out.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "events/stream.hpp"
#include "framework/app.hpp"
#include "json/value.hpp"
#include "session/daemon_session.hpp"
#include "session/key_conflict.hpp"
#include "session/reconciliation.hpp"
#include "session/session_errors.hpp"
#include "session/signout_debts.hpp"
#include "session/token_claims.hpp"

namespace vorn::desktop::delivery_guard {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;
using session::IdentityMatch;

constexpr std::string_view kSignedOutCode = "auth.signed_out";
constexpr std::string_view kNoWorkspace = "the refreshed shell session has no workspace";
constexpr std::string_view kChangedBefore = "the shell session changed before daemon adoption";

CloudError error(std::string_view code, std::string_view message, std::uint16_t status) {
  return {std::string(code), std::string(message), status, std::nullopt};
}

template <class T>
std::shared_ptr<T> required(const fw::AppHandle& app, const char* name) {
  // Fixes the context text, so callers here name only the object they need.
  return delivery_guard::required(app.state<T>(), "daemon session delivery", name);
}

// The "ws" claim of `token` when it is present and equals `workspace_id`.
bool claims_workspace(std::string_view token, std::string_view workspace_id) {
  // The result has two layers, a failed parse and an absent claim; both count as no match.
  const auto claim = session::token_workspace_claim(token);
  return claim && *claim && **claim == workspace_id;
}

// Steps 3 to 7 of the mint under the held `operations`: the grant to deliver.
asio::awaitable<Result<SecretText, CloudError>> grant_for(session::SessionManager& manager,
                                                          const std::string& workspace_id) {
  if (auto usable = manager.session_usable(); !usable) co_return fail(std::move(usable).error());
  if (manager.signout_pending()) co_return fail(error(kSignedOutCode, "a sign-out is pending", 401));
  if (manager.is_signed_in()) {
    co_return fail(error("auth.native.unavailable", session::kNativeRecoveryRequired, 503));
  }
  // A grant the manager already holds is delivered as it is, without another request to the cloud.
  if (auto waiting = manager.daemon_refresh_grant()) co_return std::move(*waiting);

  // Only success matters here, the record itself is not used: a device that cannot build its
  // registration stops before anything is minted.
  if (auto record = session::build_device_registration(manager); !record) co_return fail(std::move(record).error());

  SecretText access;
  {
    const auto state = manager.lock_state();
    // The reference points into the locked state, so it must not be used after this block.
    const auto loaded = require_session_workspace(state->session);
    if (!loaded) co_return fail(loaded.error());
    const cloud::SessionFile& file = loaded->get();
    // The stored workspace and the token's own claim must both match. If the file says "w1" but
    // the access token still claims "w2", the mint stops here, before the cloud is asked with the
    // wrong token.
    if (!file.workspace || file.workspace->id != workspace_id || !file.access ||
        !claims_workspace(file.access->view(), workspace_id)) {
      co_return fail(error(session::kReconciliationRequired, kChangedBefore, 0));
    }
    // Copied out so that the request below can run without the state lock.
    access = *file.access;
  }

  const std::shared_ptr<cloud::CloudClient>& client = manager.parts().cloud_client;
  if (!client) co_return fail(internal_error("no account-service client"));
  auto minting = cloud::post_for_refresh_reply(*client, std::string(kSessionsPath),
                                               cloud::CloudBody(json::JsonObjectBuilder().finish()), std::move(access));
  auto minted = co_await std::move(minting);
  if (!minted) co_return fail(std::move(minted).error());
  // The reply is checked before it is stored, so a grant for another workspace never enters the
  // session.
  if (!claims_workspace(minted->access.view(), workspace_id)) {
    co_return fail(error("workspace.daemon_session_mismatch",
                         "the cloud minted a daemon session for a different workspace", 502));
  }
  {
    // The session may have ended or changed workspace while the request was under way; the new
    // grant is stored only if it still fits.
    auto state = manager.lock_state();
    if (!state->session) co_return fail(error(kSignedOutCode, "the shell session changed during daemon adoption", 401));
    if (!state->session->workspace || state->session->workspace->id != workspace_id) {
      co_return fail(error(session::kReconciliationRequired, "the shell workspace changed during daemon adoption", 0));
    }
    state->session->daemon_refresh = minted->refresh;
    // The reset comes first, because the pending mark must describe the new grant and not an
    // earlier handover.
    session::reset_handover_locked(*state);
    if (state->handover) state->handover->session = session::HandoverSession::pending;
  }
  // The grant is written to storage before it is handed out for delivery. If that fails, the copy
  // in memory is removed and the handover reset, so a grant that was not saved is not kept for a
  // later attempt.
  if (auto saved = manager.save_session(); !saved) {
    auto state = manager.lock_state();
    // The lock was free during the save, so the session may be gone by now.
    if (state->session) state->session->daemon_refresh.reset();
    session::reset_handover_locked(*state);
    co_return fail(session::session_persist_failed_error(std::move(saved).error()));
  }
  co_return std::move(minted->refresh);
}

}  // namespace

CloudError internal_error(std::string message) { return {"internal", std::move(message), 0, std::nullopt}; }

Result<std::reference_wrapper<const cloud::SessionFile>, CloudError> require_session_workspace(
    const std::optional<cloud::SessionFile>& session) {
  if (!session) return fail(error(kSignedOutCode, "sign in before reconciling the daemon workspace", 401));
  // Refers to the caller's optional without copying it, so the caller must keep that object alive
  // and, for shared state, its lock held.
  return std::cref(*session);
}

IdentityMatch session_delivery_identity(session::SessionManager& manager,
                                        const native_transport::DaemonSessionStatus& status) {
  std::optional<std::string> device_id;
  std::optional<std::string> workspace_id;
  {
    // Both ids come from one snapshot under one lock, so they belong to the same moment.
    const auto state = manager.lock_state();
    session::SessionStatus snapshot = manager.status_snapshot(*state);
    device_id = std::move(snapshot.device_id);
    if (snapshot.workspace) workspace_id = std::move(snapshot.workspace->id);
  }
  std::optional<std::string> signing_key;
  // Without a device identity the key stays empty and the comparison is left to
  // session_matches_identity.
  if (const auto identity = device::ensure_device_identity(manager)) {
    signing_key = device::base64_padded(identity->get().keys.sign_public());
  }
  const IdentityMatch match = session::session_matches_identity(status, device_id, signing_key, workspace_id);
  // The account is a further test for an aligned match only; it can turn aligned into differs, but
  // never improves another result.
  if (match != IdentityMatch::aligned || !status.account_id) return match;
  const events::EventsPrincipal principal = manager.events_principal();
  const auto* known = std::get_if<events::PrincipalKnown>(&principal);
  // A principal that is not known proves nothing, so the match stands.
  if (known && known->user_id != *status.account_id) return IdentityMatch::differs;
  return match;
}

asio::awaitable<Result<bool, CloudError>> read_daemon_alignment(const fw::AppHandle& app,
                                                                const daemon::DaemonConnection& connection,
                                                                session::SessionManager& manager) {
  // As elsewhere in these functions, the awaitable is a named local that is moved into the
  // co_await, not a temporary inside that expression.
  auto reading = read_daemon_session_boxed(app.objects(), connection);
  const auto status = co_await std::move(reading);
  if (!status) co_return fail(internal_error(std::string(kStatusUnreadable)));
  auto following = follow_cli_logout(app, manager, *status, false);
  co_return co_await std::move(following);
}

asio::awaitable<bool> follow_cli_logout(const fw::AppHandle& app, session::SessionManager& manager,
                                        const native_transport::DaemonSessionStatus& status, bool defer) {
  const IdentityMatch match = session_delivery_identity(manager, status);
  const auto baseline = session::read_daemon_logout_baseline(manager.parts().home);
  if (match != IdentityMatch::aligned) {
    // A logout is followed only when the identities are known to differ and the counter rose past
    // the stored baseline: baseline 4 with sequence 5 signs out, 5 with 5 does not. Without a
    // baseline there is nothing to compare, so nothing is followed.
    if (status.logout_seq && match != IdentityMatch::unknown && baseline && *baseline < *status.logout_seq) {
      auto finishing = finish_cli_logout_signout(app, manager, *status.logout_seq, defer);
      co_await std::move(finishing);
      co_return true;
    }
  } else if (status.logout_seq && baseline != status.logout_seq) {
    // While both sides agree, the baseline tracks the daemon's counter, so logouts already counted
    // do not trigger a sign-out later.
    session::write_daemon_logout_baseline(manager.parts().secret_store, status.logout_seq);
  }
  co_return false;
}

asio::awaitable<Delivery> delivery_guard_check(const fw::AppHandle& app, const daemon::DaemonConnection& connection,
                                               session::SessionManager& manager, std::string workspace_id) {
  auto aligning = read_daemon_alignment(app, connection, manager);
  const auto followed = co_await std::move(aligning);
  if (!followed) co_return fail(followed.error());
  // The shell has just followed a logout, so no new session is minted for the daemon.
  if (*followed) co_return DeliveryOutcome{connection.epoch, false, true};
  auto minting = mint_daemon_session(app, connection, manager, std::move(workspace_id));
  co_return co_await std::move(minting);
}

asio::awaitable<Delivery> mint_daemon_session(const fw::AppHandle& app, const daemon::DaemonConnection& connection,
                                              session::SessionManager& manager, std::string workspace_id) {
  // All three objects are asked for before any state changes; the SessionManager lookup is made
  // for its check alone, since the caller passes the manager in.
  const auto client = required<api::ApiClient>(app, "ApiClient");
  const auto supervisor = required<daemon::Supervisor>(app, "Supervisor");
  (void)required<session::SessionManager>(app, "SessionManager");

  // Cleared before the first step that can fail, so an earlier ready mark does not outlive a mint
  // that breaks off.
  manager.lock_state()->sync_ready_generation.reset();
  SecretText grant;
  {
    // Held until the grant is stored and saved, then released at the end of this block, before the
    // handover and the daemon's answer are awaited.
    auto locking = manager.operations().lock();
    const auto held = co_await std::move(locking);
    auto granting = grant_for(manager, workspace_id);
    auto granted = co_await std::move(granting);
    if (!granted) co_return fail(std::move(granted).error());
    grant = std::move(*granted);
  }

  auto preparing = prepare_handover(app.objects(), connection, grant, false);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(std::move(prepared).error());
  // Preparation can succeed and still give no body; that is reported as a changed session, and
  // nothing is sent.
  if (!*prepared) co_return fail(internal_error(std::string(kChangedBefore)));
  // Armed with this connection's epoch before the request goes out, so it is in place when the
  // answer comes.
  manager.arm_adoption(connection.epoch);

  // Named, not a temporary of the awaited expression: this compiler destroys such
  // a coroutine argument twice.
  api::ApiRequest request{"POST", std::string(kDaemonSessionPath)};
  request.body = api::RequestBody(std::move(**prepared));
  auto calling = api::daemon_call(*client, *supervisor, connection, std::move(request));
  const auto reply = co_await std::move(calling);
  if (!reply) co_return fail(internal_error("the daemon session adoption did not answer"));
  const session::DaemonSessionReply answer = session::classify_session_status_response(*reply);
  using Kind = session::DaemonSessionReply::Kind;
  switch (answer.kind) {
    case Kind::OtherStatus:
      co_return fail(error("workspace.daemon_adoption_failed", "the daemon could not adopt its replacement session",
                           answer.http_status));
    case Kind::Unauthorized:
      // A grant the daemon rejected is dropped, or the next mint could pick it up again as the
      // waiting one.
      manager.discard_daemon_grant();
      co_return fail(error(answer.error, "the daemon rejected its replacement session", 401));
    case Kind::Status:
    // An answer of this kind still goes on to adoption, only without a logout sequence.
    case Kind::Unreadable:
      break;
  }
  const std::optional<std::uint64_t> logout_seq =
      answer.kind == Kind::Status && answer.status ? answer.status->logout_seq : std::nullopt;
  // The baseline is reset to what the new session reports, so a logout counted before the adoption
  // is not taken for a new one.
  session::write_daemon_logout_baseline(manager.parts().secret_store, logout_seq);
  // The connection is passed again because it may have been replaced during the call; a false
  // result then ends the delivery with an error.
  if (!manager.adopt_daemon_session(app.objects(), connection, session::HandoverSession::handed_over, answer.status,
                                    false)) {
    co_return fail(internal_error("the daemon connection changed during session adoption"));
  }
  co_return DeliveryOutcome{connection.epoch, true, false};
}

asio::awaitable<Delivery> delivery_check(const fw::AppHandle& app, session::SessionManager& manager) {
  auto workspace_id = manager.workspace_id();
  if (!workspace_id) co_return fail(internal_error(std::string(kNoWorkspace)));
  // One snapshot serves the whole delivery, so the alignment check, the handover and the adoption
  // all use the same connection and epoch.
  auto taken = required<daemon::Supervisor>(app, "Supervisor")->connection_snapshot();
  if (!taken) co_return fail(internal_error(std::move(taken).error()));
  auto checking = delivery_guard_check(app, *taken, manager, std::move(*workspace_id));
  co_return co_await std::move(checking);
}

asio::awaitable<Result<void, CloudError>> token_step(session::SessionManager& manager) {
  // A cheap way out without waiting for the operations lock.
  if (!manager.has_session()) co_return Result<void, CloudError>{};
  auto locking = manager.operations().lock();
  const auto held = co_await std::move(locking);
  // Asked only once the lock is held, since the operation waited for may already have settled the
  // rebind.
  if (!manager.workspace_rebind_pending()) co_return Result<void, CloudError>{};
  // The token itself is not needed here; the call is made for its effect on the manager, and only
  // a failure is passed on.
  auto fetching = manager.fresh_access_token(false);
  auto fresh = co_await std::move(fetching);
  if (!fresh) co_return fail(std::move(fresh).error());
  co_return Result<void, CloudError>{};
}

asio::awaitable<Delivery> delivery_check_and_token_step(const fw::AppHandle& app, session::SessionManager& manager) {
  auto checking = delivery_check(app, manager);
  auto outcome = co_await std::move(checking);
  // A failed delivery skips the token step. A failed token step replaces a good outcome with its
  // error, although the daemon may already have adopted the session.
  if (!outcome) co_return outcome;
  auto stepping = token_step(manager);
  if (auto stepped = co_await std::move(stepping); !stepped) co_return fail(std::move(stepped).error());
  co_return outcome;
}

}  // namespace vorn::desktop::delivery_guard
