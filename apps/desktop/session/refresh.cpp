#include "session/refresh.hpp"

#include <utility>

#include "cloud/native_refresh.hpp"
#include "device/identity.hpp"
#include "session/persistence.hpp"
#include "session/reconciliation.hpp"
#include "session/record_checks.hpp"
#include "session/token_claims.hpp"
#include "session/wall_clock.hpp"

namespace vorn::desktop::session {
namespace {

using native_transport::NativeErrorCode;

// The rotation an attempt sends, and whether it was stored by an earlier one.
struct Sent {
  cloud::NativeRotation rotation;
  bool resumed = false;
};

// The rotation for `native`: the stored one while it may be resumed, else a new one.
Result<Sent, NativeErrorCode> rotation_for(const cloud::NativeShellSession& native) {
  const std::uint64_t now = now_unix_seconds();
  if (const auto& stored = native.rotation) {
    // A clock set back behind the start counts as no time passed.
    const std::uint64_t age = now > stored->started_at_s ? now - stored->started_at_s : 0;
    if (age > kRotationResumeLimitS) return fail(NativeErrorCode::Unauthorized);
    if (!rotation_body_matches(*stored)) return fail(NativeErrorCode::InvalidProof);
    return Sent{*stored, true};
  }
  auto rotation_id = session_random_uuid();
  if (!rotation_id) return fail(rotation_id.error());
  const cloud::NativeGrant& grant = native.grant;
  cloud::NativeRefreshRequest request{grant.grant_id,  grant.audience, grant.install_id,
                                      grant.device_id, grant.refresh,  std::move(*rotation_id)};
  // The body's writer fails only for lack of memory, so there is no failure to report.
  return Sent{cloud::NativeRotation::begin(std::move(request), now), false};
}

// Checks the session and stores the rotation to send, in memory and in session.bin,
// before anything is sent.
Result<Sent, NativeErrorCode> write_ahead(RefreshRequestState& refresh) {
  SessionManager& manager = refresh.manager;
  const auto barrier = manager.events_barrier()->lock_or_die();
  auto state = manager.lock_state();
  if (state->signout_owed || state->signout_requested || state->fence_bump_failed || !state->session) {
    return fail(NativeErrorCode::Unauthorized);
  }
  auto copy = secure_clone_session(*state->session);
  if (!copy) return fail(copy.error());
  if (!copy->native) return fail(NativeErrorCode::Unauthorized);
  cloud::NativeShellSession& native = *copy->native;
  if (auto fence = fence_result(check_install_fence(manager, native.fence)); !fence) return fail(fence.error());
  if (native.revocation || (native.publication_pending && !refresh.allow_publication)) {
    return fail(NativeErrorCode::Busy);
  }
  auto sent = rotation_for(native);
  if (!sent) return sent;
  native.rotation = sent->rotation;
  if (!session_file_consistent(*copy)) return fail(NativeErrorCode::InvalidProof);
  if (!manager.persist_session(manager.parts().home, *copy)) {
    manager.persistence_failed().store(true);
    return fail(NativeErrorCode::Unavailable);
  }
  state->session = std::move(*copy);
  return sent;
}

// The service's refusal of the request: its own code, a sign-out recorded first
// when the service no longer knows the grant; anything else is unavailable.
NativeErrorCode refusal(SessionManager& manager, const cloud::NativeCallError& error) {
  if (error.kind != cloud::NativeCallError::Kind::Refused || !error.code) return NativeErrorCode::Unavailable;
  if (*error.code == NativeErrorCode::Unauthorized) {
    manager.mark_signed_out();
    manager.lock_state()->signout_requested = true;
  }
  return *error.code;
}

// The session still holds the grant and the rotation that were sent, and the new
// grant is the same grant's.
Result<void, NativeErrorCode> check_still_current(const RefreshRequestState& refresh, const Sent& sent,
                                                  const SessionManager::State& state, const cloud::NativeGrant& grant) {
  if (state.signout_owed || state.signout_requested || !state.session || !state.session->native) {
    return fail(NativeErrorCode::Unauthorized);
  }
  const cloud::NativeShellSession& native = *state.session->native;
  if (!(GrantIdentity::of(native.grant) == refresh.grant) || !native.rotation ||
      !(*native.rotation == sent.rotation) ||
      !access_token_matches_grant(grant, native.target, native.fence.install_id.view(),
                                  native.pair.shell_grant_id.view()) ||
      (native.publication_pending && !(grant.workspace.id == native.original_workspace))) {
    return fail(NativeErrorCode::InvalidProof);
  }
  return {};
}

// Installs the refreshed grant; whether its access token has expired already.
Result<bool, NativeErrorCode> install_reply(RefreshRequestState& refresh, const Sent& sent,
                                            cloud::NativeRefreshReply reply) {
  SessionManager& manager = refresh.manager;
  if (auto fence = fence_result(check_install_fence(manager, refresh.fence)); !fence) return fail(fence.error());
  cloud::NativeGrant& grant = reply.grant;
  const std::optional<std::int64_t> expiry = rfc3339_unix_seconds(grant.access_expires_at.view());
  const bool expired = !expiry || *expiry <= static_cast<std::int64_t>(now_unix_seconds());

  const auto barrier = manager.events_barrier()->lock_or_die();
  const events::EventsPrincipal previous = manager.events_principal();
  {
    auto state = manager.lock_state();
    if (auto current = check_still_current(refresh, sent, *state, grant); !current) return fail(current.error());
    auto copy = secure_clone_session(*state->session);
    if (!copy) return fail(copy.error());
    const bool new_workspace = !copy->workspace || copy->workspace->id != grant.workspace.id.view();
    copy->refresh = grant.refresh;
    copy->access = grant.access;
    copy->access_exp = token_exp_claim(grant.access.view());
    copy->email = std::string(grant.account.email.view());
    copy->workspace = cloud::WorkspaceRef{std::string(grant.workspace.id.view()),
                                          std::string(grant.workspace.name.view())};
    if (new_workspace) copy->workspace_rebind_pending = true;
    copy->native->grant = std::move(grant);
    copy->native->rotation.reset();
    if (!session_file_consistent(*copy)) return fail(NativeErrorCode::InvalidProof);
    if (!manager.persist_session(manager.parts().home, *copy)) {
      manager.persistence_failed().store(true);
      return fail(NativeErrorCode::Unavailable);
    }
    state->session = std::move(*copy);
    if (new_workspace) reset_handover_locked(*state);
  }
  manager.notify_principal_change(previous, false);
  return expired;
}

}  // namespace

GrantIdentity GrantIdentity::of(const cloud::NativeGrant& grant) {
  return {grant.grant_id, grant.audience, grant.install_id, grant.device_id, grant.account, grant.workspace};
}

std::optional<RefreshRequestState> prepare_refresh(SessionManager& manager, bool allow_publication) {
  const auto state = manager.lock_state();
  if (!state->session || !state->session->native) return std::nullopt;
  const cloud::NativeShellSession& native = *state->session->native;
  return RefreshRequestState{manager, GrantIdentity::of(native.grant), native.fence, allow_publication, 0};
}

boost::asio::awaitable<Result<void, NativeErrorCode>> refresh_session(RefreshRequestState& refresh) {
  SessionManager& manager = refresh.manager;
  for (;;) {
    if (refresh.attempts >= kRefreshAttemptLimit) co_return fail(NativeErrorCode::Unavailable);
    ++refresh.attempts;
    auto sent = write_ahead(refresh);
    if (!sent) co_return fail(sent.error());
    // Loaded on demand: right after start-up nothing may have loaded it yet.
    auto identity = manager.load_device_identity_locked();
    const auto& client = manager.parts().cloud_client;
    if (!identity || !client) co_return fail(NativeErrorCode::Unavailable);
    auto reply = co_await cloud::refresh_native_grant(*client, sent->rotation.request, identity->get().keys);
    if (!reply) co_return fail(refusal(manager, reply.error()));
    auto expired = install_reply(refresh, *sent, std::move(*reply));
    if (!expired) co_return fail(expired.error());
    // A resumed rotation may have been answered long ago: its grant's token is
    // renewed once more with a fresh rotation.
    if (!*expired || !sent->resumed) co_return Result<void, NativeErrorCode>{};
  }
}

}  // namespace vorn::desktop::session
