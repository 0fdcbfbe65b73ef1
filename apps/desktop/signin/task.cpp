/*
 * Carries one sign-in attempt through its stages as a coroutine and turns the result into the
 * final status. Under the run lock an attempt takes one of three paths: the hand-over mode, the
 * hand-over stage when a record is pending, or the loop that admits or resumes a sign-in file,
 * runs the browser flow and cleans up after a failure. Stages pass a `SigninOutcome` along:
 * success, failure or key-exchange conflict, and only a conflict can send the loop round again.
 * Wherever both manager locks are taken, `cycle_lock` comes before `operations`; keep that order,
 * or two tasks could deadlock.
 */
#include "signin/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "device/device_id.hpp"
#include "device/secret_store.hpp"
#include "device_identity/device_identity.hpp"
#include "device_identity/identity_check.hpp"
#include "framework/app.hpp"
#include "log/log.hpp"
#include "native_transport/error_code.hpp"
#include "native_transport/release_proof.hpp"
#include "session/key_conflict.hpp"
#include "session/session_manager.hpp"
#include "signin/abandoned_cancel.hpp"
#include "signin/daemon_view.hpp"
#include "signin/environment.hpp"
#include "signin/flow.hpp"
#include "signin/handover.hpp"
#include "signin/handover_message.hpp"
#include "signin/reconcile.hpp"
#include "signin/signin_file.hpp"
#include "signin/signin_state.hpp"
#include "signin/wire_records.hpp"

namespace vorn::desktop::signin {
namespace {

namespace asio = boost::asio;
using native_transport::NativeErrorCode;

// A new sign-in has this long from its start.
constexpr std::int64_t kSigninLifetimeMs = 900'000;
// Settled key-exchange conflicts one task starts over after.
constexpr std::uint32_t kMaxConflictRetries = 6;

#ifdef VORN_TEST_HOOKS
std::mutex resolver_mutex;
KxResolverForTests& resolver_for_tests() {
  static KxResolverForTests resolver;
  return resolver;
}
#endif

// The fingerprint is a view into the caller's conflict record, which must stay unmoved until this
// returns.
KxSettlement resolve_conflict(session::SessionManager& manager, std::optional<std::string_view> fingerprint) {
#ifdef VORN_TEST_HOOKS
  KxResolverForTests resolver;
  {
    // The resolver is copied out and called without the lock, so it may itself replace the
    // resolver without deadlocking. An empty function falls through to the real settlement.
    const std::scoped_lock lock(resolver_mutex);
    resolver = resolver_for_tests();
  }
  if (resolver) return resolver(manager, fingerprint);
#endif
  return resolve_kx_conflict_for_signin(manager, fingerprint);
}

// For set-up errors that leave no object to report a status to, hence plain stderr and an abort
// instead of a failure outcome.
[[noreturn]] void missing(const char* type) {
  std::fprintf(stderr, "internal error: sign-in task: no %s\n", type);
  std::abort();
}

Result<SigninFile, SigninFailure> ends(SigninProblem problem) { return fail(SigninFailure{problem}); }

// Gives text for the log only. The switch has no default, so a compiler can warn about a new
// enumerator; the last return covers a value outside the enumeration.
std::string_view code_text(device::IdentityCheckError error) {
  switch (error) {
    case device::IdentityCheckError::Unavailable: return native_transport::wire_text(NativeErrorCode::Unavailable);
    case device::IdentityCheckError::Busy: return native_transport::wire_text(NativeErrorCode::Busy);
    case device::IdentityCheckError::Unauthorized: return native_transport::wire_text(NativeErrorCode::Unauthorized);
    case device::IdentityCheckError::DeviceKeyConflict:
      return native_transport::wire_text(NativeErrorCode::DeviceKeyConflict);
  }
  return "error";
}

SigninProblem prepare_problem(PrepareError error) {
  switch (error) {
    case PrepareError::Offline: return SigninProblem::Offline;
    case PrepareError::Unusable: return SigninProblem::Unavailable;
    case PrepareError::Service: return SigninProblem::ServiceUnavailable;
  }
  return SigninProblem::Unavailable;
}

// An absent file is no error for `std::filesystem::remove`, so this may run whether or not
// signin.bin was ever written.
void remove_signin_file(const device::SecretStore& store) {
  std::error_code ignored;
  std::filesystem::remove(store.folder / kSigninFileName, ignored);
}

// Sub-steps 6 to 9 of the admission, both of the manager's locks held: the new
// sign-in file, written.
Result<SigninFile, SigninFailure> write_new_signin_file(SigninEnvironment& environment,
                                                        session::SessionManager& manager,
                                                        const device::SecretStore& store) {
  // The identity check, the admission and the fence all come before the write, so a refusal at any
  // of them leaves no new signin.bin behind. The log tells the three apart; the user sees the same
  // `Unavailable` for each.
  if (auto checked = device::check_identity_for_session(manager); !checked) {
    log::warn(kLogTarget, "step=parts result={}", code_text(checked.error()));
    return ends(SigninProblem::Unavailable);
  }
  if (auto admitted = environment.admit(manager); !admitted) {
    log::warn(kLogTarget, "step=admit result={}", native_transport::wire_text(admitted.error()));
    return ends(SigninProblem::Unavailable);
  }
  auto fence = manager.prepare_install_fence();
  if (!fence) {
    log::warn(kLogTarget, "step=fence result={}", native_transport::wire_text(fence.error()));
    return ends(SigninProblem::Unavailable);
  }
  // The clock is read once, so the deadline lies exactly one lifetime after the start: started at
  // 1,000,000 ms, the file expires at 1,900,000 ms, 15 minutes later.
  const std::int64_t now = environment.now_ms();
  std::optional<SecretText> request_id = signin_random_uuid();
  std::optional<SecretText> redemption_id = signin_random_uuid();
  // Without a random source there are no ids, and the attempt ends before anything is written.
  if (!request_id || !redemption_id) return ends(SigninProblem::Unavailable);
  SigninFile file;
  file.request_id = std::move(*request_id);
  file.redemption_id = std::move(*redemption_id);
  file.install_id = std::move(fence->install_id);
  // Only the install id goes into the file; the epoch is not used here and is cleared at once.
  fence->authority_epoch.clear();
  file.step = SigninStep::create;
  file.started_ms = now;
  file.deadline_ms = now + kSigninLifetimeMs;
  // The file is returned only once written, so the browser flow never starts from a record that a
  // restart could not find.
  if (auto written = check_signin_file_write(write_signin_file(store, file)); !written) {
    return fail(written.error());
  }
  return file;
}

// A new attempt admitted: its sign-in file, written, or the failure that ends it.
asio::awaitable<Result<SigninFile, SigninFailure>> admit_new_attempt(Signin& signin,
                                                                     session::SessionManager& manager,
                                                                     const device::SecretStore& store,
                                                                     std::uint64_t attempt) {
  SigninEnvironment& environment = signin.environment();
  if (auto prepared = co_await environment.prepare(); !prepared) {
    log::warn(kLogTarget, "step=prepare result={}", native_transport::failure_name(prepared.error()));
    co_return ends(prepare_problem(prepared.error()));
  }
  // The attempt may have been replaced while `prepare` was suspended; a stale one must not go on
  // to touch the daemon's session.
  if (auto current = signin.ensure_current(attempt); !current) co_return fail(current.error());
  if (auto reconciled = co_await reconcile_daemon_session(signin, manager, attempt); !reconciled) {
    co_return fail(reconciled.error());
  }
  co_await record_daemon_logout_baseline(environment, store);
  // Taken only after the daemon steps above, so those waits do not block other account flows. Both
  // locks last until the file is written, as the `co_return` expression is evaluated before they
  // are released.
  const auto flows = co_await manager.cycle_lock().lock();
  const auto operations = co_await manager.operations().lock();
  co_return write_new_signin_file(environment, manager, store);
}

// After an unsuccessful attempt that is not superseded: its transaction cancelled
// when one may still be approved, then signin.bin removed.
asio::awaitable<void> clean_up(SigninEnvironment& environment, session::SessionManager& manager,
                               const device::SecretStore& store, const SigninFile& file,
                               const SigninOutcome& outcome) {
  // Must not be called with a success: `problem` would stay empty and a finished transaction would
  // be cancelled.
  std::optional<SigninProblem> problem;
  if (const auto* failure = std::get_if<SigninFailure>(&outcome)) {
    // A replaced attempt touches neither the transaction nor signin.bin; both are left to whoever
    // raised the counter.
    if (failure->superseded) co_return;
    problem = failure->problem;
  } else if (const auto* conflict = std::get_if<KeyExchangeConflict>(&outcome)) {
    problem = conflict->problem;
  }
  // A timed-out or cancelled transaction needs no further cancel. So `Offline` with a transaction
  // sends the cancel and then removes the file, while `TimedOut` only removes it.
  const bool abandoned = problem == SigninProblem::TimedOut || problem == SigninProblem::Cancelled;
  if (file.transaction && !abandoned) co_await run_signin_retry(environment, manager, file);
  remove_signin_file(store);
}

// `outcome` counts only when `retry` is false; on a retry the loop drops it.
struct ConflictStep {
  bool retry = false;
  SigninOutcome outcome;
};

// The key-exchange conflict rule, `cycle_lock` and `operations` held so the device
// id changes are serialised with the other account flows.
asio::awaitable<ConflictStep> settle_conflict(session::SessionManager& manager, KeyExchangeConflict conflict,
                                              bool retried, std::uint32_t conflict_retries) {
  const auto flows = co_await manager.cycle_lock().lock();
  const auto operations = co_await manager.operations().lock();
  // Ends the conflict for good: the device id is restored first, so the classification sees the
  // manager as it is after that.
  const auto give_up = [&manager](KeyExchangeConflict unchanged) {
    session::restore_device_id(manager, false);
    return ConflictStep{false, classify_kx_conflict(SigninOutcome{std::move(unchanged)}, manager)};
  };
  // The first conflict may always be settled, later ones only when they arose at create, up to the
  // limit. Counts 0 to 5 pass and 6 does not, so one task runs the browser flow at most seven
  // times.
  if ((!retried || conflict.at_create) && conflict_retries < kMaxConflictRetries) {
    std::optional<std::string_view> fingerprint;
    // This view points into `conflict`, so the record may be moved only after `resolve_conflict`
    // has returned.
    if (conflict.registered_kx_fingerprint) fingerprint = *conflict.registered_kx_fingerprint;
    if (resolve_conflict(manager, fingerprint) != KxSettlement::unsettled) co_return ConflictStep{true, conflict};
    co_return give_up(std::move(conflict));
  }
  const auto loaded = device::ensure_device_identity(manager);
  if (!loaded) co_return give_up(std::move(conflict));
  // Copied, because the object returned by `lock_kx_walk` lives only until the end of this
  // statement. The current id is added below so that it is not offered as a candidate again.
  std::vector<std::string> tried = manager.lock_kx_walk()->remembered;
  tried.push_back(loaded->get().device_id);
  const auto candidates = device::candidate_device_ids(manager.secret_store().folder, manager.device_folder(),
                                                       loaded->get().hw_hash, tried);
  // With untried ids left the conflict is returned as it came and the device id is not restored;
  // with none left the attempt gives up.
  if (!candidates.empty()) co_return ConflictStep{false, std::move(conflict)};
  co_return give_up(std::move(conflict));
}

// A coroutine of its own so that both locks are released when it ends, before the hand-over
// begins.
asio::awaitable<void> restore_kept_device_id(session::SessionManager& manager) {
  const auto flows = co_await manager.cycle_lock().lock();
  const auto operations = co_await manager.operations().lock();
  session::restore_device_id(manager, true);
}

// The hand-over stage: finishing, then the session handed to the daemon when a
// pending record asks for it.
asio::awaitable<SigninOutcome> hand_over_stage(Signin& signin, session::SessionManager& manager,
                                               std::uint64_t attempt) {
  // The status carries no code, address or expiry, as the browser part is over by now.
  SigninStatus finishing;
  finishing.status = SigninStatusKind::Finishing;
  signin.set_status(attempt, std::move(finishing));
  // Nothing pending means there is nothing to give the daemon, which already counts as success.
  if (!manager.pending_handover()) co_return SigninSuccess{};
  co_return co_await hand_over_session(signin.environment(), signin, manager, attempt);
}

// The hand-over mode: the outcome is only logged.
asio::awaitable<void> hand_over_only(Signin& signin, session::SessionManager& manager, std::uint64_t attempt) {
  if (!signin.ensure_current(attempt)) co_return;
  // Stands when no session is loaded. Session and record are looked up here, not taken from the
  // arguments, because they may have changed while the task waited for the run lock.
  SigninOutcome outcome = SigninFailure{SigninProblem::SignedOut};
  if (manager.has_session()) {
    outcome = SigninSuccess{};
    if (manager.pending_handover()) outcome = co_await hand_over_session(signin.environment(), signin, manager, attempt);
  }
  std::optional<SigninProblem> problem;
  // A superseded hand-over is an expected end and is not logged.
  if (const auto* failure = std::get_if<SigninFailure>(&outcome); failure && !failure->superseded) {
    problem = failure->problem;
  }
  if (const auto* conflict = std::get_if<KeyExchangeConflict>(&outcome)) problem = conflict->problem;
  if (problem) log::warn(kLogTarget, "step=background_handover result={}", problem_log_name(*problem));
}

// The attempt loop from a new or resumed sign-in file to the outcome that ends the
// task.
asio::awaitable<SigninOutcome> attempt_loop(Signin& signin, session::SessionManager& manager,
                                            SigninTaskArgs args) {
  // In this loop `retried` is true exactly when `conflict_retries` is above 0.
  bool retried = false;
  std::uint32_t conflict_retries = 0;
  bool fresh = args.fresh;
  while (true) {
    const device::SecretStore store = manager.secret_store();
    std::optional<SigninFile> file;
    // Only a readable signin.bin resumes, and it skips the admission. An absent file, an
    // unreadable one (removed first) and a fresh attempt all leave `file` empty and go through the
    // admission below.
    if (!fresh) {
      auto read = read_signin_file(store.folder);
      if (!read) {
        log::warn(kLogTarget, "step=signin_file result=unreadable");
        remove_signin_file(store);
      } else {
        file = std::move(*read);
      }
    }
    if (!file) {
      auto admitted = co_await admit_new_attempt(signin, manager, store, args.attempt);
      // Returns without `clean_up`, since no transaction has been started yet.
      if (!admitted) co_return admitted.error();
      file = std::move(*admitted);
    }
    SigninOutcome outcome = co_await run_browser_signin(signin, manager, store, *file, args.attempt);
    if (std::holds_alternative<SigninSuccess>(outcome)) {
      co_await restore_kept_device_id(manager);
      co_return co_await hand_over_stage(signin, manager, args.attempt);
    }
    // Runs before the conflict is settled, so the old transaction is dealt with before the device
    // id may change. It reads `outcome`, which is why the conflict is moved out only afterwards.
    co_await clean_up(signin.environment(), manager, store, *file, outcome);
    auto* conflict = std::get_if<KeyExchangeConflict>(&outcome);
    if (!conflict) co_return outcome;
    ConflictStep step = co_await settle_conflict(manager, std::move(*conflict), retried, conflict_retries);
    if (!step.retry) co_return std::move(step.outcome);
    retried = true;
    ++conflict_retries;
    // The next pass must be admitted anew, with new ids and a new deadline, and not resume the
    // file of the failed pass.
    fresh = true;
  }
}

}  // namespace

#ifdef VORN_TEST_HOOKS
namespace {
std::mutex spawn_observer_mutex;
SpawnObserverForTests& spawn_observer_for_tests() {
  static SpawnObserverForTests observer;
  return observer;
}
}  // namespace

void set_spawn_observer_for_tests(SpawnObserverForTests observer) {
  const std::scoped_lock lock(spawn_observer_mutex);
  spawn_observer_for_tests() = std::move(observer);
}
#endif

void spawn_signin_task(const fw::AppHandle& app, SigninTaskArgs args) {
#ifdef VORN_TEST_HOOKS
  {
    const std::scoped_lock lock(spawn_observer_mutex);
    // The observer runs with the lock held, so it must not call `spawn_signin_task` or replace
    // itself.
    if (const SpawnObserverForTests& observer = spawn_observer_for_tests()) {
      observer(args);
      return;
    }
  }
#endif
  asio::co_spawn(app.runtime(), run_signin_task(app, args), asio::detached);
}

asio::awaitable<void> run_signin_task(fw::AppHandle app, SigninTaskArgs args) {
  // The coroutine frame owns both objects for the whole attempt, because `run_signin_attempt`
  // receives only references.
  const std::shared_ptr<Signin> signin = app.state<Signin>();
  if (!signin) missing("Signin");
  const std::shared_ptr<session::SessionManager> manager = app.state<session::SessionManager>();
  if (!manager) missing("SessionManager");
  co_await run_signin_attempt(*signin, *manager, args);
  // Comes after the run lock is released, and for every end of the attempt, superseded ones and
  // the hand-over mode included.
  session::SessionManager::publish_status(app);
}

asio::awaitable<void> run_signin_attempt(Signin& signin, session::SessionManager& manager, SigninTaskArgs args) {
  // An earlier task may hold this for long, so the attempt number is checked only once the lock is
  // obtained. It stays held until the final status is stored and running is cleared.
  const auto run = co_await signin.run_lock().lock();
  if (args.handover_only) {
    co_await hand_over_only(signin, manager, args.attempt);
    signin.finish_attempt(args.attempt);
    co_return;
  }
  SigninOutcome outcome = SigninSuccess{};
  if (auto current = signin.ensure_current(args.attempt); !current) {
    outcome = current.error();
  } else if (manager.pending_handover()) {
    // A pending hand-over goes before the browser flow even when `args.fresh` is set.
    outcome = co_await hand_over_stage(signin, manager, args.attempt);
  } else {
    outcome = co_await attempt_loop(signin, manager, args);
  }
  SigninStatus end;
  end.status = SigninStatusKind::SignedIn;
  // A superseded failure is mapped to failed too, but `set_status` drops it: with attempt 5 and
  // the counter at 6 nothing is stored.
  if (const auto* failure = std::get_if<SigninFailure>(&outcome)) {
    end.status = SigninStatusKind::Failed;
    end.problem = failure->problem;
  } else if (const auto* conflict = std::get_if<KeyExchangeConflict>(&outcome)) {
    end.status = SigninStatusKind::Failed;
    end.problem = conflict->problem;
  }
  signin.set_status(args.attempt, std::move(end));
  // Last, so that the final status is already in place when `is_running` turns false.
  signin.finish_attempt(args.attempt);
}

#ifdef VORN_TEST_HOOKS
// An empty function brings the real settlement back.
void set_kx_resolver_for_tests(KxResolverForTests resolver) {
  const std::scoped_lock lock(resolver_mutex);
  resolver_for_tests() = std::move(resolver);
}
#endif

}  // namespace vorn::desktop::signin
