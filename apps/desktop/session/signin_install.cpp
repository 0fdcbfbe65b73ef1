// The install step of a browser sign-in: the install fence a new sign-in is bound
// to, and the adoption of the redeemed shell grant as the desktop's session.

#include <functional>
#include <utility>
#include <variant>

#include "device/utc_time.hpp"
#include "device_identity/identity_check.hpp"
#include "session/install_file.hpp"
#include "session/key_conflict.hpp"
#include "session/markers.hpp"
#include "session/persistence.hpp"
#include "session/reconciliation.hpp"
#include "session/session_manager.hpp"
#include "session/token_claims.hpp"
#include "session/wall_clock.hpp"

namespace vorn::desktop::session {
namespace {

using native_transport::NativeErrorCode;
using native_transport::NativeInstallFile;

#ifdef VORN_TEST_HOOKS
// The hook is built on first use and returned by reference, so the setter below can assign to the
// same object that the sign-in code later runs. It starts empty.
std::function<void()>& after_signin_fence() {
  static std::function<void()> hook;
  return hook;
}
std::function<void()>& before_install_create() {
  static std::function<void()> hook;
  return hook;
}
// Calling an empty std::function throws, so a hook that no test has set is skipped.
void run(const std::function<void()>& hook) {
  if (hook) hook();
}
#endif

// Each failure of the identity check keeps its own meaning for the caller. The return after the
// switch covers a value outside the enumerators.
NativeErrorCode code_of(device::IdentityCheckError error) {
  switch (error) {
    case device::IdentityCheckError::Unavailable:
      return NativeErrorCode::Unavailable;
    case device::IdentityCheckError::Busy:
      return NativeErrorCode::Busy;
    case device::IdentityCheckError::Unauthorized:
      return NativeErrorCode::Unauthorized;
    case device::IdentityCheckError::DeviceKeyConflict:
      return NativeErrorCode::DeviceKeyConflict;
  }
  return NativeErrorCode::Unavailable;
}

// A record with an epoch as it is; one without gets a new epoch, written in place.
Result<NativeInstallFile, NativeErrorCode> with_epoch(SessionManager& manager, NativeInstallFile record) {
  // An epoch already on record is kept, so fences taken one after another carry the same epoch and
  // can be compared.
  if (!record.authority_epoch.empty()) return record;
  auto epoch = session_random_uuid();
  if (!epoch) return fail(epoch.error());
  record.authority_epoch = std::move(*epoch);
  // The epoch is handed out only once it has been written; otherwise a session could be bound to
  // an epoch that the install file does not hold.
  if (auto written = write_install_file(manager, manager.parts().home, record, false); !written) {
    return fail(written.error());
  }
  return record;
}

Result<NativeInstallFile, NativeErrorCode> read_or_create_install(SessionManager& manager) {
  const auto& home = manager.parts().home;
  auto read = read_install_file(home);
  // A failed read is not taken for a missing file: going on would make new ids for an install that
  // may already have some.
  if (!read) return fail(NativeErrorCode::Unavailable);
  if (*read) return with_epoch(manager, std::move(**read));

  auto install_id = session_random_uuid();
  if (!install_id) return fail(install_id.error());
  auto epoch = session_random_uuid();
  if (!epoch) return fail(epoch.error());
  NativeInstallFile record{1, std::move(*install_id), std::move(*epoch)};
#ifdef VORN_TEST_HOOKS
  // Runs between the read that found nothing and the create, so a test can put a record there and
  // reach the lost-race branch below.
  run(before_install_create());
#endif
  auto written = write_install_file(manager, home, record, true);
  if (!written) return fail(written.error());
  // Only the writer whose file was created may use the ids made above. With any other outcome they
  // are dropped and the record on disk counts, so two racing sign-ins end up with one install id.
  if (*written == native_transport::InstallWrite::Created) return record;
  auto winner = read_install_file(home);
  // A record that is unreadable or gone by now ends the attempt; there is no second try at
  // creating one.
  if (!winner || !*winner) return fail(NativeErrorCode::Unavailable);
  // The winner's record may itself lack an epoch, so it takes the same path as a record found at
  // the first read.
  return with_epoch(manager, std::move(**winner));
}

// The shell grant was issued for this fence's install and for `target`, byte for byte.
bool grant_fits(const cloud::NativeGrant& grant, const NativeInstallFile& fence,
                const cloud::NativeTargetDevice& target) {
  // A grant for the right device_id but another sign_pub is refused too. The fence's epoch takes
  // no part here; adopt_signin checks it separately under the barrier.
  return grant.audience == cloud::NativeAudience::Shell && grant.install_id == fence.install_id &&
         grant.device_id == target.device_id && grant.sign_pub == target.sign_pub;
}

// The record of the adoption; the caller's ids and hand-over record are copied, so
// theirs are wiped when the adoption ends whatever its outcome.
cloud::SessionFile session_of(const cloud::NativeGrant& grant, const cloud::NativeTargetDevice& target,
                              const NativeInstallFile& fence, const SigninIds& ids, const cloud::Handover& handover,
                              SecretText commit_id, SecretText daemon_grant_id) {
  cloud::NativeShellSession native;
  native.fence = {fence.install_id, fence.authority_epoch};
  // The braces fill the fields by position, so this order must follow the declaration of the pair.
  native.pair = {ids.transaction_id,   ids.redemption_id, grant.install_id,
                 std::move(commit_id), grant.grant_id,     std::move(daemon_grant_id)};
  native.target = target;
  native.original_workspace = grant.workspace.id;
  native.grant = grant;

  cloud::SessionFile file;
  file.v = 2;
  file.native = std::move(native);
  file.email = std::string(grant.account.email.view());
  file.refresh = grant.refresh;
  file.access = grant.access;
  // The expiry is read from the token without verifying it. A token without a usable "exp" does
  // not stop the adoption.
  file.access_exp = token_exp_claim(grant.access.view());
  file.workspace =
      cloud::WorkspaceRef{std::string(grant.workspace.id.view()), std::string(grant.workspace.name.view())};
  file.signed_in_at = device::utc_seconds_text(now_unix_seconds());
  file.principal_user_id = std::string(grant.account.id.view());
  file.handover = handover;
  return file;
}

}  // namespace

#ifdef VORN_TEST_HOOKS
void set_after_signin_fence_for_tests(std::function<void()> hook) { after_signin_fence() = std::move(hook); }
void set_before_install_create_for_tests(std::function<void()> hook) { before_install_create() = std::move(hook); }
#endif

// Gives the install record a sign-in is bound to, provided nobody is signed in and no daemon
// logout is owed. The barrier is released on return, so the answer can go stale; adopt_signin
// therefore repeats the checks that matter under its own barrier.
Result<NativeInstallFile, NativeErrorCode> SessionManager::prepare_install_fence() {
  if (auto checked = device::check_identity_for_session(*this); !checked) return fail(code_of(checked.error()));
  const auto barrier = events_barrier_->lock_or_die();
  if (!std::holds_alternative<events::PrincipalSignedOut>(events_principal())) return fail(NativeErrorCode::Busy);
  // The state guard is a temporary that ends with this condition, so the file work below runs
  // without the state lock.
  if (lock_state()->daemon_logout_owed) return fail(NativeErrorCode::Busy);
  if (!session::clear_never_registered(*this)) return fail(NativeErrorCode::Unavailable);
  if (persistence_failed_.load()) return fail(NativeErrorCode::Unavailable);
  return read_or_create_install(*this);
}

// Takes the fence, matches the grant against it, then rechecks everything under the barrier before
// it writes the session to disk and last to memory. An early return leaves the session in memory
// as it was.
Result<void, NativeErrorCode> SessionManager::adopt_signin(const cloud::NativeGrant& grant,
                                                           const cloud::NativeTargetDevice& target, SigninIds ids,
                                                           cloud::Handover handover) {
  const NativeInstallFile fence = VORN_TRY(prepare_install_fence());
#ifdef VORN_TEST_HOOKS
  run(after_signin_fence());
#endif
  if (!grant_fits(grant, fence, target)) return fail(NativeErrorCode::InvalidProof);
  // Held to the end of the function. The barrier inside prepare_install_fence is already released,
  // so identity, install record and session may have changed since; the steps below look at them
  // again.
  const auto barrier = events_barrier_->lock_or_die();
  VORN_TRY_VOID(reload_device_identity_locked());
  VORN_TRY_VOID(fence_result(check_install_fence(*this, {fence.install_id, fence.authority_epoch})));
  {
    const auto state = lock_state();
    if (state->daemon_logout_owed) return fail(NativeErrorCode::Busy);
    // A session that appeared in the meantime is refused, not replaced.
    if (state->session) return fail(NativeErrorCode::Unauthorized);
  }
  // Taken before the session is set, since the notification at the end needs the principal from
  // before the change.
  const events::EventsPrincipal previous = events_principal();

  auto commit_id = session::session_random_uuid();
  if (!commit_id) return fail(commit_id.error());
  auto daemon_grant_id = session::session_random_uuid();
  if (!daemon_grant_id) return fail(daemon_grant_id.error());
  cloud::SessionFile record =
      session_of(grant, target, fence, ids, handover, std::move(*commit_id), std::move(*daemon_grant_id));
  // Disk comes before memory: if this fails, the logout markers are still in place and no session
  // has been set.
  VORN_TRY_VOID(persist_if_consistent(record));

  (void)remove_daemon_logout_marker(parts_.home);
  (void)clear_cli_logout_marker();
  {
    // The session, the cleared errors and the reset hand-over change under one lock, so no reader
    // of the state sees the new session beside the old error.
    auto state = lock_state();
    state->session = std::move(record);
    state->session_unreadable = false;
    state->last_error.reset();
    reset_handover_locked(*state);
  }
  // Called after the state lock is released but with the events barrier still held.
  notify_principal_change(previous, false);
  task_wake_.wake();
  return {};
}

}  // namespace vorn::desktop::session
