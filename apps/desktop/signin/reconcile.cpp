/*
 * Compares the session the daemon reports with the app's device id and signing key before a
 * sign-in goes on, and brings the two together where it can. Another device id leads to an attempt
 * to adopt the daemon's identity; the same id with another signing key leads to an attempt to
 * adopt only its pair, with signing the daemon out as the fallback. Both adoptions take the cycle
 * lock, the operations lock and the events barrier in that order, and change the files before the
 * cached identity. Their outcomes are turned into go on or a failure once those locks are
 * released.
 */
#include "signin/reconcile.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "cloud/wire_text.hpp"
#include "device/daemon_files.hpp"
#include "device/device_id.hpp"
#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "device/device_pin.hpp"
#include "device/hardware_ids.hpp"
#include "device/secret_store.hpp"
#include "device_identity/device_identity.hpp"
#include "device_identity/identity_check.hpp"
#include "log/log.hpp"
#include "session/daemon_keys.hpp"
#include "session/key_conflict.hpp"
#include "session/session_manager.hpp"
#include "signin/daemon_view.hpp"
#include "signin/environment.hpp"
#include "signin/signin_state.hpp"

namespace vorn::desktop::signin {
namespace {

namespace asio = boost::asio;
using device::DeviceIdentity;
using Kind = IdentityAdoption::Kind;
using LoadedIdentity = Result<std::reference_wrapper<const DeviceIdentity>, device::IdentityLoadError>;

// Shared by three checks, so the reason does not tell which of them applied; a session found in
// the state has its own text.
constexpr std::string_view kOwedOrSession = "a sign-out is owed or a session exists";

IdentityAdoption skipped(std::string reason) { return {Kind::skipped, std::move(reason)}; }
IdentityAdoption failed(std::string reason) { return {Kind::failed, std::move(reason)}; }

bool principal_set(session::SessionManager& manager) {
  return !std::holds_alternative<events::PrincipalSignedOut>(manager.events_principal());
}

// The checks of the identity adoption up to the daemon's fitting pin: the pin's
// derived id, or why the adoption is skipped.
Result<device::DerivedDeviceId, IdentityAdoption> check_adoptable(session::SessionManager& manager,
                                                                  const LoadedIdentity& loaded,
                                                                  const device::HardwareIds& hardware,
                                                                  const std::string& device_id) {
  // Each refusal in this function is a skip, so none of these checks ends the sign-in by itself.
  const auto skip = [](std::string_view reason) { return std::unexpected(skipped(std::string(reason))); };
  if (manager.is_signed_in() || principal_set(manager)) return skip(kOwedOrSession);
  // The state lock is taken anew for each test and released with it, so it is not held during the
  // file reads below.
  if (manager.lock_state()->daemon_logout_owed) return skip(kOwedOrSession);
  if (manager.lock_state()->session) return skip("this app holds a session");
  const device::SecretStore& store = manager.secret_store();
  const auto marker = device::read_secret_store_file(store.folder, device::kNeverRegisteredFileName, false);
  // A failed read and an absent marker are told apart only in the reason. Both refuse, because
  // adoption needs proof that this install never registered a device.
  if (!marker) return skip("the never-registered marker cannot be read");
  if (!*marker) return skip("no never-registered marker (an older install)");
  const auto install = manager.read_install_file(store.folder);
  if (!install) return skip("the sign-in history cannot be read");
  // The reverse of the marker: here it is the presence of the file that refuses, since it records
  // an earlier sign-in.
  if (*install) return skip("a sign-in was started on this install before");
  if (!loaded) return skip("this app has no usable identity");
  if (loaded->get().device_id == device_id) return skip("same device id");
  if (!cloud::validate_base32_id(device_id)) return skip("the daemon's device id is malformed");
  const device::PinRead pin = device::read_daemon_device_pin(manager.device_folder());
  if (pin.kind == device::PinRead::Kind::absent) return skip("the daemon has no device pin");
  if (pin.kind != device::PinRead::Kind::pin || !pin.pin) {
    return skip("the daemon's device pin cannot be used (" + pin.message + ")");
  }
  // What the fit yields, not the daemon's bare id text, is what the takeover later writes to the
  // pin and caches.
  auto fits = device::daemon_pin_fits(*pin.pin, hardware, device_id);
  if (!fits) return skip(fits.error());
  return std::move(*fits);
}

// The daemon's id (and pair) taken over once the checks passed; the manager's locks
// and the barrier are held.
IdentityAdoption take_over_identity(session::SessionManager& manager, const DeviceIdentity& app,
                                    const device::DerivedDeviceId& derived, const device::HardwareIds& hardware,
                                    const std::string& sign_pub) {
  auto file = device::device_keys_to_file(app.keys);
  if (!file) return failed(std::move(file.error()));
  // The app's keys are serialized before anything changes, because keys.bin may hold the daemon's
  // pair by the time the pin write fails. This copy is then what restores them.
  const SecretText backup = device::write_device_keys_file(*file);
  // Compared as padded base64, the form in which sign_pub arrives. When they are equal only the
  // device id differs, and keys.bin is left alone.
  const bool same_key = device::base64_padded(app.keys.sign_public()) == sign_pub;
  std::optional<device::DeviceKeys> keys;
  if (same_key) {
    // The new identity owns its keys, while the app's pair still belongs to the loaded identity,
    // so a copy is needed.
    auto duplicate = device::duplicate_device_keys(app.keys);
    if (!duplicate) return failed(std::move(duplicate.error()));
    keys = std::move(*duplicate);
  } else {
    auto taken = session::adopt_daemon_device_keys(manager, sign_pub, app.keys);
    if (!taken) {
      // A failed write ends the sign-in; keys that are unreadable or not adoptable only skip the
      // adoption.
      if (taken.error().kind == session::DaemonKeysError::Kind::write_failed) return failed(taken.error().message);
      return skipped("the daemon's keys cannot be taken (" + taken.error().message + ")");
    }
    keys = std::move(*taken);
  }

  const device::DevicePin pin = device::new_device_pin(derived, hardware);
  // The keys are written before the pin, so a failure here can leave the daemon's keys beside the
  // app's device id. The branches below deal with that mix.
  if (auto written = device::write_app_device_pin(manager.secret_store(), pin); !written) {
    const std::string cannot_save = "the device id cannot be saved (" + written.error() + ")";
    // With the same key keys.bin was not touched, so there is nothing to put back.
    if (same_key) return skipped(cannot_save);
    auto back = device::write_secret_store_file(manager.secret_store(), device::kDeviceKeysFileName,
                                                backup.bytes().bytes());
    if (back) return skipped(cannot_save + "; the app's keys are back");
    log::error(session::kLogTarget,
               "cannot put the app's device keys back ({}); the device identity is disabled until the app restarts",
               back.error());
    // The saved keys and the saved device id may no longer belong together. Both flags are raised
    // so that the identity stays disabled instead of being used in that state.
    manager.device_keys_write_failed().store(true);
    manager.persistence_failed().store(true);
    return failed(written.error() + "; and the keys could not be put back (" + back.error() + ")");
  }
  // A marker that stays behind is only logged, since the id and the keys are already saved and the
  // adoption stands.
  if (auto cleared = session::clear_never_registered(manager); !cleared) {
    log::warn(session::kLogTarget, "{}", cleared.error());
  }
  // An empty derived text keeps the app's own text; the hash and the id always come from the
  // derived id.
  DeviceIdentity adopted{derived.text.empty() ? app.text : derived.text, derived.hw_hash, derived.device_id,
                         std::move(*keys)};
  // The files already hold the daemon's identity here. If the cache cannot take it, the sign-in
  // must end rather than go on with a cache that differs from the files.
  if (!session::cache_device_identity(manager.identity(), std::move(adopted))) {
    return failed("the device identity is not loaded");
  }
  log::warn(session::kLogTarget,
            "the running daemon holds a session under another device id; identity.bin and keys.bin now hold the "
            "daemon's (the replaced keys are kept as keys.prev-*)");
  return {Kind::adopted, {}};
}

// The result of a key takeover, carried out of the locks so that settle_keys can act on it without
// them. Busy means that the manager's state does not allow the change or the identity is not
// loaded, and it has no reason text.
struct KeyAdoption {
  enum class Kind : std::uint8_t { adopted, busy, not_adoptable, write_failed, unreadable, other_device_id };
  Kind kind = Kind::busy;
  std::string reason;
};

// The daemon's pair taken over under the app's own device id; the manager's locks
// and the barrier are held.
KeyAdoption take_over_keys(session::SessionManager& manager, const LoadedIdentity& loaded,
                           const std::string& device_id, const std::string& sign_pub) {
  using K = KeyAdoption::Kind;
  // Tested only now that the locks are held, because a session or an owed sign-out may have
  // appeared since the daemon was asked.
  if (manager.is_signed_in() || principal_set(manager) || manager.lock_state()->daemon_logout_owed || !loaded) {
    return {K::busy, {}};
  }
  const DeviceIdentity& app = loaded->get();
  // The caller compared the ids before the locks were taken. If the app's id has changed since,
  // nothing is written.
  if (app.device_id != device_id) return {K::other_device_id, {}};
  auto taken = session::adopt_daemon_device_keys(manager, sign_pub, app.keys);
  if (!taken) {
    switch (taken.error().kind) {
      case session::DaemonKeysError::Kind::not_adoptable: return {K::not_adoptable, taken.error().message};
      case session::DaemonKeysError::Kind::unreadable: return {K::unreadable, taken.error().message};
      case session::DaemonKeysError::Kind::write_failed: return {K::write_failed, taken.error().message};
    }
  }
  // keys.bin has already been replaced at this point; a cache that cannot take the pair gives
  // busy, which ends this attempt.
  if (!session::cache_device_identity(manager.identity(), DeviceIdentity{app.text, app.hw_hash, app.device_id,
                                                                         std::move(*taken)})) {
    return {K::busy, {}};
  }
  log::warn(session::kLogTarget,
            "the running daemon holds a session under another device key; keys.bin now holds the daemon's pair (the "
            "replaced pair is kept as keys.prev-*)");
  return {K::adopted, {}};
}

asio::awaitable<KeyAdoption> adopt_daemon_keys(session::SessionManager& manager, const std::string& device_id,
                                               const std::string& sign_pub) {
  const auto flows = co_await manager.cycle_lock().lock();
  const auto operations = co_await manager.operations().lock();
  const LoadedIdentity loaded = device::ensure_device_identity(manager);
  // Taken last and followed by no co_await, so the barrier is not held while the coroutine is
  // suspended.
  const auto barrier = manager.events_barrier()->lock_or_die();
  co_return take_over_keys(manager, loaded, device_id, sign_pub);
}

Result<void, SigninFailure> ends(SigninProblem problem) { return fail(SigninFailure{problem}); }

// The key adoption's outcome acted on, every lock of the manager released.
asio::awaitable<Result<void, SigninFailure>> settle_keys(Signin& signin, session::SessionManager& manager,
                                                         std::uint64_t attempt, const KeyAdoption& outcome) {
  using K = KeyAdoption::Kind;
  switch (outcome.kind) {
    case K::adopted: log::info(kLogTarget, "step=adopt_daemon_keys result=ok"); co_return Result<void, SigninFailure>{};
    case K::busy:
      log::warn(kLogTarget, "step=adopt_daemon_keys result=busy");
      co_return ends(SigninProblem::Unavailable);
    case K::write_failed:
      log::warn(kLogTarget, "step=adopt_daemon_keys result=write_failed ({})", outcome.reason);
      co_return ends(SigninProblem::Unavailable);
    case K::unreadable:
      log::warn(kLogTarget, "step=adopt_daemon_keys result=unreadable ({})", outcome.reason);
      co_return ends(SigninProblem::DaemonKeysUnreadable);
    // Not a failure: under different ids the two signing keys do not compete for one device, so
    // the sign-in goes on.
    case K::other_device_id:
      log::info(kLogTarget, "step=daemon_session result=skipped_other_device_id");
      co_return Result<void, SigninFailure>{};
    case K::not_adoptable: break;
  }
  log::warn(kLogTarget, "step=adopt_daemon_keys result=not_adoptable ({}); signing the daemon out", outcome.reason);
  SigninEnvironment& environment = signin.environment();
  // A true result means that the sign-out failed; the attempt then ends before a logout baseline
  // is recorded.
  if (co_await environment.sign_out_daemon()) {
    log::warn(kLogTarget, "step=sign_out_daemon result=failed");
    co_return ends(SigninProblem::Unavailable);
  }
  log::info(kLogTarget, "step=sign_out_daemon result=ok");
  co_await record_daemon_logout_baseline(environment, manager.secret_store());
  // The attempt may have been superseded while the sign-out was awaited, so it is checked again
  // before the sign-in goes on.
  co_return signin.ensure_current(attempt);
}

}  // namespace

// The texts are taken by value because the coroutine still needs them after waiting for the locks.
asio::awaitable<IdentityAdoption> adopt_daemon_identity(session::SessionManager& manager, std::string device_id,
                                                        std::string sign_pub) {
  const auto flows = co_await manager.cycle_lock().lock();
  const auto operations = co_await manager.operations().lock();
  // Settled before the barrier, which the event stream shares: "ready attempt" and
  // "hardware reading" are never taken under it.
  const LoadedIdentity loaded = device::ensure_device_identity(manager);
  const device::HardwareIds hardware =
      device::read_hardware_ids(manager.hardware(), device::HardwareSources::system());
  const auto barrier = manager.events_barrier()->lock_or_die();
  // The checks and the changes run under the same locks, so what was checked cannot be altered in
  // between by code that takes them.
  auto derived = check_adoptable(manager, loaded, hardware, device_id);
  if (!derived) co_return std::move(derived.error());
  co_return take_over_identity(manager, loaded->get(), *derived, hardware, sign_pub);
}

asio::awaitable<Result<void, SigninFailure>> reconcile_daemon_session(Signin& signin,
                                                                      session::SessionManager& manager,
                                                                      std::uint64_t attempt) {
  const auto view = co_await signin.environment().daemon_session();
  // An unreadable view is not the same as no session: going on could sign in beside a daemon
  // session that nobody compared.
  if (!view) {
    log::warn(kLogTarget, "step=daemon_session result=unreadable");
    co_return ends(SigninProblem::ServiceUnavailable);
  }
  if (auto current = signin.ensure_current(attempt); !current) co_return current;
  if (!view->holds_session) co_return Result<void, SigninFailure>{};
  // Both values are needed for the comparison, so a session that lacks either is left as it is and
  // the sign-in goes on.
  if (!view->device_id || !view->sign_pub) {
    log::info(kLogTarget, "step=daemon_session result=skipped_unidentified");
    co_return Result<void, SigninFailure>{};
  }
  const auto app = device_identity_summary(manager);
  if (!app) {
    log::warn(kLogTarget, "step=daemon_session result=no_identity");
    co_return ends(SigninProblem::Unavailable);
  }
  // The id decides first. If the app has id A and key K1, a daemon with B and K1 leads to an
  // identity adoption that keeps the keys, A and K2 to a takeover of the pair alone, and A and K1
  // to no change.
  if (*view->device_id != app->first) {
    const IdentityAdoption adoption = co_await adopt_daemon_identity(manager, *view->device_id, *view->sign_pub);
    switch (adoption.kind) {
      case Kind::adopted: log::info(kLogTarget, "step=daemon_session result=adopted_daemon_identity"); break;
      case Kind::skipped:
        log::info(kLogTarget, "step=daemon_session result=skipped_other_device_id ({})", adoption.reason);
        break;
      case Kind::failed:
        log::warn(kLogTarget, "step=daemon_session result=adopt_identity_failed ({})", adoption.reason);
        co_return ends(SigninProblem::Unavailable);
    }
    co_return Result<void, SigninFailure>{};
  }
  if (*view->sign_pub == app->second) co_return Result<void, SigninFailure>{};
  // The locks taken in this call are released when it returns, which is why the outcome is acted
  // on in a separate step that may wait for the daemon.
  const KeyAdoption outcome = co_await adopt_daemon_keys(manager, *view->device_id, *view->sign_pub);
  co_return co_await settle_keys(signin, manager, attempt, outcome);
}

}  // namespace vorn::desktop::signin
