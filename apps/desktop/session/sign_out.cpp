/*
 * Ends the account session both with the account service and on this machine. A sign-out first
 * reconciles memory with the stored session, then takes one of two routes: a browser session
 * stores a revocation, sends it and is dropped only once the service confirms, while any other
 * session has its refresh tokens sent and is dropped whatever the answer. Both routes finish in
 * the local sign-out, which clears the shared manager state and tells the listeners. Where the
 * events barrier and the state lock are both needed, the barrier is taken first, and neither is
 * held while a network reply is awaited.
 */
#include "session/sign_out.hpp"

#include <unistd.h>

#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/native_request.hpp"
#include "cloud/record_io.hpp"
#include "device/secret_store.hpp"
#include "log/log.hpp"
#include "native_transport/error_code.hpp"
#include "session/install_file.hpp"
#include "session/markers.hpp"
#include "session/persistence.hpp"
#include "session/record_checks.hpp"
#include "session/session_errors.hpp"
#include "session/sync_vault.hpp"

namespace vorn::desktop::session {
namespace {

namespace asio = boost::asio;
using native_transport::NativeErrorCode;

constexpr std::string_view kShellTarget = "vorn_desktop_lib";
constexpr std::string_view kSessionFileName = "session.bin";

// The span borrows the text's storage, so the text must outlive it.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Brings memory in line with session.bin after a failed store or fence renewal:
// false when the sign-out cannot run now.
bool restore_stored_state(SessionManager& manager) {
  const auto barrier = manager.events_barrier()->lock_or_die();
  auto state = manager.lock_state();
  // With neither failure recorded, memory already counts as current and the file is not read.
  if (!manager.persistence_failed().load() && !state->fence_bump_failed) return true;
  const device::SecretRead read = device::read_secret_store_file(manager.parts().home, kSessionFileName, false);
  if (!read) return false;
  std::optional<cloud::SessionFile> record;
  // A missing file is a valid answer and leaves the record empty, meaning no session; a file that
  // cannot be read, parsed or found consistent stops the sign-out instead.
  if (*read) {
    auto parsed = cloud::SessionFile::deserialize((*read)->view());
    if (!parsed || !session_file_consistent(*parsed)) return false;
    record = std::move(*parsed);
  }
  if (!bump_install_fence(manager)) return false;
  if (record) {
    record->principal_pending = true;
    if (!manager.persist_session(manager.parts().home, *record)) return true;
  }
  // Memory takes the file's session, or none if there was no file, and the sign-out stays owed.
  state->session = std::move(record);
  state->signout_owed = true;
  state->session_unreadable = false;
  state->fence_bump_failed = false;
  manager.persistence_failed().store(false);
  return true;
}

// The loaded browser session marked for sign-out and stored with its revocation,
// which is created once and kept: the stored request, or the failure.
Result<cloud::NativeRevocation, NativeErrorCode> store_revocation(SessionManager& manager) {
  const auto barrier = manager.events_barrier()->lock_or_die();
  auto state = manager.lock_state();
  if (manager.persistence_failed().load() || state->fence_bump_failed || !state->session ||
      !state->session->native) {
    return fail(NativeErrorCode::Unavailable);
  }
  // The changes are made on a copy, so a failure in any later step leaves the session in memory as
  // it was.
  auto copy = secure_clone_session(*state->session);
  if (!copy) return fail(copy.error());
  copy->principal_pending = true;
  cloud::NativeShellSession& native = *copy->native;
  const InstallFileRead install = read_install_file(manager.parts().home);
  if (!install) return fail(NativeErrorCode::Unavailable);
  // The fence is renewed only while the install file still matches the session's own. Once they
  // differ, as on a retry after an earlier renewal, this step is skipped.
  if (*install && install_file_matches_fence(**install, native.fence)) {
    if (auto bumped = bump_install_fence(manager); !bumped) return fail(bumped.error());
  }
  // A revocation left by an earlier attempt is reused with its logout id, which is also the
  // idempotency key, so a repeated request carries the same key as the first.
  if (!native.revocation) {
    auto logout_id = session_random_uuid();
    if (!logout_id) return fail(logout_id.error());
    const cloud::NativeGrant& grant = native.grant;
    native.revocation = cloud::NativeRevocation::begin(
        {grant.grant_id, grant.audience, grant.install_id, grant.device_id, grant.refresh, std::move(*logout_id)});
  }
  // The stored body must equal a fresh serialization of the stored request, byte for byte; a
  // mismatch ends the attempt before anything is stored or sent.
  SecretBytes expected;
  native.revocation->request.serialize(expected);
  if (expected.view() != native.revocation->body.view()) return fail(NativeErrorCode::Unavailable);
  // Stored before memory changes and before anything is sent, so an interrupted sign-out can find
  // its revocation in the file again.
  if (auto stored = manager.persist_if_consistent(*copy); !stored) return fail(stored.error());
  // Copied out before the session is moved into the state, since the caller needs it after the
  // locks are gone.
  cloud::NativeRevocation revocation = *native.revocation;
  state->session = std::move(*copy);
  state->signout_owed = true;
  return revocation;
}

// Whether the loaded session still carries the grant and revocation `sent` was made from.
bool still_revoking(const SessionManager::State& state, const cloud::NativeRevocation& sent) {
  if (!state.session || !state.session->native || !state.session->native->revocation) return false;
  const cloud::NativeShellSession& native = *state.session->native;
  const cloud::NativeLogoutRequest& request = sent.request;
  const cloud::NativeGrant& grant = native.grant;
  return grant.grant_id.view() == request.grant_id.view() && grant.audience == request.audience &&
         grant.install_id.view() == request.install_id.view() && grant.device_id.view() == request.device_id.view() &&
         grant.refresh.view() == request.refresh.view() && *native.revocation == sent;
}

asio::awaitable<Result<void, NativeErrorCode>> native_logout(SessionManager& manager) {
  auto revocation = store_revocation(manager);
  if (!revocation) co_return fail(revocation.error());
  // The vault is forgotten before the request goes out, so this holds even when the logout then
  // fails.
  sync_vault_forget(*manager.sync_vault());
  // Loaded on demand: a fenced start-up may sign out before anything loaded it.
  auto identity = manager.load_device_identity_locked();
  const auto& client = manager.parts().cloud_client;
  if (!identity || !client) co_return fail(NativeErrorCode::Unavailable);
  cloud::NativeRequest request;
  request.endpoint = cloud::NativeEndpoint::Logout;
  request.body = SecretBytes(revocation->body.view());
  request.device_id = std::string(revocation->request.device_id.view());
  request.install_id = std::string(revocation->request.install_id.view());
  request.idempotency_key = revocation->request.logout_id;
  auto sending = cloud::send_native_request(*client, std::move(request), identity->get().keys);
  const auto reply = co_await std::move(sending);
  // Only status 204 with an empty body confirms the logout; a 200, or a 204 with content, leaves
  // the session and its stored revocation in place for another attempt.
  if (!reply || reply->status != 204 || !reply->body.empty()) co_return fail(NativeErrorCode::Unavailable);
  {
    // The block releases the state lock before the local sign-out, which takes the barrier and
    // then this lock itself. The session is reset first because, with a browser session still
    // loaded, that call would only mark the sign-out.
    auto state = manager.lock_state();
    if (!still_revoking(*state, *revocation)) co_return fail(NativeErrorCode::Unavailable);
    state->session.reset();
  }
  ::unlink((manager.parts().home / kSessionFileName).c_str());  // errors ignored
  sign_out_locally(manager);
  co_return Result<void, NativeErrorCode>{};
}

asio::awaitable<void> password_logout(SessionManager& manager) {
  // Tokens are copied under the lock so that it is not held across the calls. A session with both
  // a refresh and a daemon refresh token makes two calls, one after the other; no session makes
  // none.
  std::vector<SecretText> tokens;
  {
    const auto state = manager.lock_state();
    if (state->session && !state->session->refresh.empty()) tokens.push_back(state->session->refresh);
    if (state->session && state->session->daemon_refresh) tokens.push_back(*state->session->daemon_refresh);
  }
  const auto& client = manager.parts().cloud_client;
  for (const SecretText& token : tokens) {
    if (!client) break;
    SecretBytes body;
    {
      cloud::detail::ObjectWriter out(body);
      out.text("refresh", token.view());
    }
    auto calling = cloud::cloud_json_call(*client, std::string(kCloudLogoutPath), std::move(body), std::nullopt);
    const auto called = co_await std::move(calling);
    // A failed call is only logged: the remaining token is still sent and the local sign-out still
    // follows.
    if (!called) {
      log::debug(kShellTarget, "cloud logout failed ({}); discarding the session anyway", called.error().text());
    }
  }
  sign_out_locally(manager);
}

cloud::CloudError cli_signout_error() { return native_recovery_error(NativeErrorCode::Unavailable); }

}  // namespace

Result<void, vorn::platform::OsError> settle_daemon_signout(SessionManager& manager, std::uint64_t epoch) {
  {
    // Memory is settled before the marker is removed, so a failed removal leaves the file behind
    // but nothing owed in memory. The recorded epoch also keeps a later local sign-out from owing
    // the daemon again.
    auto state = manager.lock_state();
    state->daemon_logout_owed = false;
    state->daemon_signed_out_epoch = epoch;
  }
  return remove_daemon_logout_marker(manager.parts().home);
}

void sign_out_locally(SessionManager& manager) {
  manager.set_handover_blocker(HandoverBlocker::None);
  if (manager.is_signed_in()) {
    manager.mark_signed_out();
    return;
  }
  const auto barrier = manager.events_barrier()->lock_or_die();
  // Read before the state is cleared, because the listeners are later told which principal was
  // left.
  const events::EventsPrincipal previous = manager.events_principal();
  const bool undetermined = std::holds_alternative<events::PrincipalUnavailable>(previous);
  // With an undetermined principal no fence is renewed. Otherwise a failed renewal stops here with
  // the session intact, and the flag makes the next sign-out reread the stored session first.
  if (!undetermined && !bump_install_fence(manager)) {
    auto state = manager.lock_state();
    state->fence_bump_failed = true;
    state->signout_owed = true;
    return;
  }
  bool owe_daemon = false;
  {
    auto state = manager.lock_state();
    state->session.reset();
    state->session_unreadable = false;
    state->signout_owed = false;
    state->signout_requested = false;
    state->fenced_at_start = false;
    state->handover.reset();
    state->adoption_mark.reset();
    state->last_refresh_at.reset();
    state->online = false;
    state->checked = false;
    state->last_error.reset();
    state->last_check_instant.reset();
    // The daemon is owed a sign-out only if no epoch has been settled and no command-line sign-out
    // is running: with epoch 7 recorded, nothing becomes owed.
    if (!state->daemon_signed_out_epoch && !manager.cli_signout_running().load()) {
      state->daemon_logout_owed = true;
      owe_daemon = true;
    }
  }
  // Written after the state lock is released, hence the local flag that carries the decision out
  // of the block.
  if (owe_daemon) persist_daemon_logout_marker(manager);
  // There is no known previous principal to report in this case, so the retained one is dropped
  // and the listener is called directly. The events barrier is still held during the call.
  if (undetermined) {
    manager.lock_state()->retained_principal.reset();
    if (const events::TransitionCallback* listener = manager.principal_listener()) (*listener)(true);
  } else {
    manager.notify_principal_change(previous, false);
  }
  {
    const auto state = manager.lock_state();
    (void)settle_signed_out_session_file(manager, *state);
  }
  sync_vault_forget(*manager.sync_vault());
  manager.task_wake().wake();
}

bool cli_logout_marker_present(const std::filesystem::path& home) {
  const device::SecretRead read = device::read_secret_store_file(home, kCliLogoutMarkerFileName, false);
  return !read || read->has_value();
}

asio::awaitable<Result<SessionStatus, cloud::CloudError>> record_cli_logout_signout(SessionManager& manager) {
  // The marker comes before any sign-out step; if it cannot be written, the debt is kept in memory
  // only and the session is not touched.
  if (auto written =
          device::write_secret_store_file(manager.secret_store(), kCliLogoutMarkerFileName, bytes_of(kMarkerContent));
      !written) {
    log::warn(kShellTarget, "cannot persist the command-line logout sign-out marker: {}", written.error());
    manager.cli_logout_signout_owed().store(true);
    co_return fail(cli_signout_error());
  }
  // Marked before waiting for the operations lock, so the local sign-out does not depend on how
  // long a running operation takes.
  manager.mark_signed_out();
  auto locking = manager.operations().lock();
  const auto held = co_await std::move(locking);
  // Set around the sign-out so that its local part does not owe the daemon, which has already been
  // logged out by the command line.
  manager.cli_signout_running().store(true);
  auto signing_out = manager.sign_out();
  co_await std::move(signing_out);
  manager.cli_signout_running().store(false);
  // The sign-out returns no result, so success is judged from the state it left. The marker is
  // cleared only when no session remains and neither storing nor fence renewal has failed;
  // otherwise it stays on disk alongside the owed flag.
  if (!manager.has_session() && !manager.persistence_failed().load() && !manager.lock_state()->fence_bump_failed) {
    (void)manager.clear_cli_logout_marker();
    const auto state = manager.lock_state();
    co_return manager.status_snapshot(*state);
  }
  manager.cli_logout_signout_owed().store(true);
  co_return fail(cli_signout_error());
}

asio::awaitable<void> SessionManager::sign_out() {
  if (!restore_stored_state(*this)) co_return;
  // Asked only after the restore, which may have replaced the loaded session and so decides the
  // route.
  if (!is_signed_in()) {
    auto logging_out = password_logout(*this);
    co_await std::move(logging_out);
    co_return;
  }
  auto logging_out = native_logout(*this);
  if (const auto done = co_await std::move(logging_out); !done) {
    // A failed native logout shows up as offline with an error text, since this coroutine returns
    // nothing to its caller.
    set_online(false, std::string(native_transport::wire_text(NativeErrorCode::Unavailable)));
  }
}

asio::awaitable<Result<void, std::string>> SessionManager::record_cli_logout_signout() {
  auto recording = session::record_cli_logout_signout(*this);
  auto recorded = co_await std::move(recording);
  // Only the error's code is passed on; its other details are dropped here.
  if (!recorded) co_return fail(std::move(recorded.error().code));
  co_return Result<void, std::string>{};
}

}  // namespace vorn::desktop::session
