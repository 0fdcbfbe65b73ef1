/*
 * Runs the hand-over as a retry loop around single attempts. hand_over_session waits for the
 * daemon child, then turns each StepResult of run_attempt into a success, a failure or another
 * pass. An attempt reads the pending record and the daemon's session, picks a stored or a new
 * grant, sends one message and removes the record once the answer shows the right account. The
 * record kept by the session manager is what carries over between attempts, so each attempt starts
 * by reading it again.
 */
#include "signin/handover.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "device_identity/device_record.hpp"
#include "device_identity/identity_check.hpp"
#include "log/log.hpp"
#include "session/handover_record.hpp"
#include "session/install_file.hpp"
#include "session/session_manager.hpp"
#include "session/signout_debts.hpp"
#include "signin/environment.hpp"
#include "signin/handover_message.hpp"
#include "signin/signin_state.hpp"
#include "signin/wire_records.hpp"

namespace vorn::desktop::signin {
namespace {

namespace asio = boost::asio;
using Code = native_transport::NativeErrorCode;
using CallKind = cloud::NativeCallError::Kind;
using std::chrono::milliseconds;

constexpr std::int64_t kDaemonWaitMs = 60'000;
constexpr std::uint64_t kDaemonWaitStepMs = 1000;
constexpr std::string_view kUsedLabel = "auth.native.used";

// How one attempt ended.
struct StepResult {
  // Done, SignedOut, CliLogout and Unavailable end the loop in hand_over_session; OpIdRotated,
  // Coded and Service may lead to another attempt.
  enum class Kind : std::uint8_t { Done, SignedOut, CliLogout, Unavailable, OpIdRotated, Coded, Service };
  Kind kind = Kind::Done;
  Code code = Code::Unavailable;  // Coded
  cloud::NativeCallError error;   // Service

  static StepResult of(Kind kind) { return {kind, Code::Unavailable, {}}; }
  static StepResult coded(Code code) { return {Kind::Coded, code, {}}; }
  static StepResult service(cloud::NativeCallError error) { return {Kind::Service, Code::Unavailable, std::move(error)}; }
};
using K = StepResult::Kind;

// Same allows a stored grant to be reused, Replace forces a new grant and adds the key fingerprint
// to the message, and TooOld ends the attempt as Unsupported.
enum class KeyRelation : std::uint8_t { Same, Replace, TooOld };

// The daemon holds this device's signing key, or takes a replacement, or cannot.
KeyRelation key_relation(session::SessionManager& manager, const native_transport::DaemonSessionMarkers& view) {
  // An identity that cannot be loaded, or a daemon without a signing key, is not an error here:
  // both fall through to the marker test like a key that differs.
  if (auto identity = device::ensure_device_identity(manager); identity && view.sign_pub) {
    if (device::base64_padded(identity->get().keys.sign_public()) == *view.sign_pub) return KeyRelation::Same;
  }
  return view.registered_kx_marker ? KeyRelation::Replace : KeyRelation::TooOld;
}

// A failed token as the grant request's failure: 401 is the service's refusal, any
// other client status a server failure, the rest a network failure.
cloud::NativeCallError token_failure(std::uint16_t status) {
  if (status == 401) {
    cloud::NativeCallError refused = cloud::NativeCallError::of(CallKind::Refused, 401);
    refused.code = Code::Unauthorized;
    return refused;
  }
  // A 404, for example, becomes a 503 status failure, while 0 and 500 fall through to a transport
  // failure.
  if (status >= 1 && status <= 499) return cloud::NativeCallError::of(CallKind::Status, 503);
  return cloud::NativeCallError::of(CallKind::Transport);
}

// A fresh operation id for a consumed one; OpIdRotated once stored.
StepResult rotate_op_id(session::SessionManager& manager) {
  auto new_id = signin_random_uuid();
  if (!new_id) return StepResult::of(K::Unavailable);
  // Read again for the current `op_id`, which the update takes along with the change.
  const auto fresh = manager.pending_handover();
  if (!fresh) return StepResult::of(K::Unavailable);  // new_id goes wiped
  session::HandoverChange change;
  change.op_id = std::move(*new_id);
  if (!session::update_pending_handover(manager, std::move(change), fresh->op_id)) return StepResult::of(K::Unavailable);
  // request_new_grant passes this on as its error, so the attempt ends and the next one reads the
  // new id from the record.
  return StepResult::of(K::OpIdRotated);
}

// A11: a new daemon grant under `operations`, stored in the record before use, so
// no refresh of another flow runs beside the one the token may start.
asio::awaitable<Result<cloud::NativeGrant, StepResult>> request_new_grant(
    SigninEnvironment& environment, session::SessionManager& manager, const device::DeviceContext& context,
    const cloud::Handover& record, const native_transport::NativeInstallFile& install) {
  const auto operations = co_await manager.operations().lock();
  auto token = co_await manager.fresh_access_token(false);
  if (!token) co_return fail(StepResult::service(token_failure(token.error().status)));
  auto reply = co_await environment.daemon_grant(context, record.op_id, token->token, context.identity.device_id,
                                                 install.install_id.view());
  if (!reply) {
    // Only a Used refusal rotates the id. Other errors leave it alone, so the next attempt repeats
    // the request under the same id.
    if (reply.error().kind == CallKind::Refused && reply.error().code == Code::Used) {
      co_return fail(rotate_op_id(manager));
    }
    co_return fail(StepResult::service(std::move(reply).error()));
  }
  session::HandoverChange change;
  // Copied because the reply's grant is still returned below. If the record cannot be written, the
  // attempt ends before the daemon sees a grant that the record does not hold.
  change.grant = reply->grant;
  if (!session::update_pending_handover(manager, std::move(change), record.op_id)) {
    co_return fail(StepResult::of(K::Unavailable));
  }
  co_return std::move(reply->grant);
}

// One attempt, holding `cycle_lock` from its start to its end (A1 to A19).
asio::awaitable<StepResult> run_attempt(SigninEnvironment& environment, session::SessionManager& manager) {
  auto flows = co_await manager.cycle_lock().lock();
  auto record = manager.pending_handover();
  // A missing record together with a session means there is nothing left to hand over, which
  // counts as success.
  if (!record) co_return StepResult::of(manager.has_session() ? K::Done : K::SignedOut);
  auto context = device::check_identity_for_signin(manager);
  // A failed identity check is reported as Busy, which coded_retry retries; a failure to build the
  // device identity keeps its own code.
  if (!context) co_return StepResult::coded(Code::Busy);
  auto device = device::build_device_identity(*context);
  if (!device) co_return StepResult::coded(device.error());
  auto install = session::read_install_file(manager.parts().home);
  // Both levels must hold a value before `**install` is used below.
  if (!install || !*install) co_return StepResult::of(K::Unavailable);

  const auto view = co_await environment.read_daemon_session();
  if (!view) {
    log::warn(kLogTarget, "step=handover result=daemon_unreadable");
    co_return StepResult::coded(Code::Unavailable);
  }
  if (view->logout_seq) {
    const auto baseline = session::read_daemon_logout_baseline(manager.parts().home);
    // A logout number above the stored baseline stops the hand-over: with baseline 4, a 5 ends the
    // attempt and a 4 lets it go on. Without a baseline there is nothing to compare, and the
    // attempt goes on too.
    if (baseline && *view->logout_seq > *baseline) {
      session::note_cli_logout(manager, *view->logout_seq);
      // The logout is noted under `cycle_lock`, and the logout step runs after its release.
      flows.reset();
      co_await environment.cli_logout_step(manager);
      co_return StepResult::of(K::CliLogout);
    }
  }
  const KeyRelation relation = key_relation(manager, *view);
  if (relation == KeyRelation::TooOld) {
    log::error(kLogTarget,
               "step=handover result=update_required: the background service is too old to take this app's device "
               "keys; update the Vorn runtime");
    // Stays set until a later attempt completes and resets it to None. Unsupported is not retried,
    // so this call ends here.
    manager.set_handover_blocker(session::HandoverBlocker::DaemonUpdateRequired);
    co_return StepResult::coded(Code::Unsupported);
  }

  std::optional<cloud::NativeGrant> grant;
  // A stored grant serves only while the daemon has this device's signing key; with Replace a new
  // one is requested even if the record holds one. Only the grant is moved out, as `record->op_id`
  // is still needed for the removal at the end.
  if (relation == KeyRelation::Same && record->grant) {
    grant = std::move(record->grant);
  } else {
    auto granted = co_await request_new_grant(environment, manager, *context, *record, **install);
    if (!granted) co_return std::move(granted).error();
    grant = std::move(*granted);
  }

  std::optional<std::string> fingerprint;
  if (relation == KeyRelation::Replace) {
    // Taken from the app's own keys, not from anything the daemon reported.
    auto own = device::kx_fingerprint(context->keys);
    if (!own) co_return StepResult::of(K::Unavailable);
    fingerprint = std::move(*own);
  }
  auto message = write_handover_message(*grant, *context, fingerprint);
  if (!message) co_return StepResult::of(K::Unavailable);
  // The operation owns the message and wipes it over its whole capacity when done.
  const auto answer = co_await environment.native_operation(**install, *device, std::move(*message));
  if (!answer) co_return StepResult::coded(answer.error());
  const auto peer = read_peer_session_state(answer->view());
  if (!peer) {
    log::warn(kLogTarget, "step=handover result=undecodable ({})", parse_category_text(peer.error().category));
    // InvalidProof is not among the codes coded_retry waits on, so an unreadable answer or a wrong
    // account ends the call, with the record still pending.
    co_return StepResult::coded(Code::InvalidProof);
  }
  if (!peer_serves_account(*peer, *grant)) {
    log::warn(kLogTarget, "step=handover result=wrong_account");
    co_return StepResult::coded(Code::InvalidProof);
  }

  // Comes after the checks on the answer, so a failure before this point leaves a record for a
  // later call. Once it is gone, another attempt finds none and returns Done at once if there is a
  // session.
  session::HandoverChange removal;
  removal.remove = true;
  if (!session::update_pending_handover(manager, std::move(removal), record->op_id)) {
    co_return StepResult::of(K::Unavailable);
  }
  manager.set_handover_blocker(session::HandoverBlocker::None);
  // This number was read before the message went out, so a logout with a higher number since then
  // still exceeds the baseline and is noticed next time.
  session::write_daemon_logout_baseline(manager.secret_store(), view->logout_seq);
  co_await environment.session_task_step(manager);
  co_return StepResult::of(K::Done);
}

// The two Unavailables do not correspond: the code becomes ServiceUnavailable, while codes without
// a case of their own become SigninProblem::Unavailable.
SigninProblem coded_problem(Code code) {
  switch (code) {
    case Code::Busy:
    case Code::Unavailable:
      return SigninProblem::ServiceUnavailable;
    case Code::Unsupported:
      return SigninProblem::DaemonUpdateRequired;
    default:
      return SigninProblem::Unavailable;
  }
}

// The coded retry rule: busy and unavailable wait their jittered schedule delay and
// ask for the next attempt (nothing); every other code, and a used-up budget, ends
// the call.
asio::awaitable<std::optional<SigninOutcome>> coded_retry(Signin& signin, RetryPolicy& policy, Code code,
                                                          std::uint64_t attempt) {
  const std::string_view label = native_transport::wire_text(code);
  if (code == Code::Busy || code == Code::Unavailable) {
    // Stops at the maximum, since wrapping to 0 would make a long run of failures look like none.
    if (policy.failures != std::numeric_limits<std::uint32_t>::max()) ++policy.failures;
    const std::int64_t now = signin.environment().now_ms();
    // No delay means the schedule is used up; control then reaches the same end as for a code that
    // is not retried.
    if (const auto delay = scheduled_delay(policy, now, retry_jitter_draw())) {
      log_retry_attempt(policy, label, milliseconds(static_cast<std::int64_t>(*delay)));
      if (auto current = co_await signin.wait_or_superseded(attempt, *delay); !current) co_return current.error();
      co_return std::nullopt;
    }
  }
  log_retry_attempt(policy, label, std::nullopt);
  co_return SigninFailure{coded_problem(code), false, false};
}

SigninOutcome from_retry(const RetryOutcome& outcome) {
  if (const auto* conflict = std::get_if<KeyExchangeConflict>(&outcome)) return *conflict;
  // Throws on a RetryNow, so the caller has to filter that out first.
  const auto& failure = std::get<SigninFailure>(outcome);
  // A superseded attempt also stops with a failure, but it is no real sign-out and is not logged
  // as one.
  if (failure.problem == SigninProblem::SignedOut && !failure.superseded) {
    log::warn(kLogTarget, "step=handover result=signed_out");
  }
  return failure;
}

}  // namespace

// Copies the texts into strings of its own, so the result does not depend on the source record's
// lifetime. Any platform other than Windows becomes Linux.
native_transport::NativeTargetDevice native_target_of(const cloud::NativeTargetDevice& device) {
  return {std::string(device.device_id.view()),
          std::string(device.sign_pub.view()),
          std::string(device.kx_pub.view()),
          std::string(device.hw_hash.view()),
          device.platform == cloud::NativePlatform::Windows ? native_transport::NativePlatform::Windows
                                                            : native_transport::NativePlatform::Linux,
          std::string(device.app_version.view()),
          device.kx_guard};
}

asio::awaitable<SigninOutcome> hand_over_session(SigninEnvironment& environment, Signin& signin,
                                                 session::SessionManager& manager, std::uint64_t attempt) {
  const std::int64_t start = environment.now_ms();
  // Running out of time is no failure: the attempts start anyway, and an unreadable daemon session
  // then goes through the coded retry. Waiting in 1 s steps lets the child be noticed within about
  // a second.
  while (!environment.daemon_child_available() && environment.now_ms() - start < kDaemonWaitMs) {
    if (auto current = co_await signin.wait_or_superseded(attempt, kDaemonWaitStepMs); !current) {
      co_return current.error();
    }
  }
  // Created after the wait for the child, so that wait uses up none of the retry budget.
  RetryPolicy policy = RetryPolicy::handover(environment.now_ms());
  bool rotated_once = false;
  while (true) {
    if (auto current = signin.ensure_current(attempt); !current) co_return current.error();
    ++policy.attempt;
    // `cycle_lock` is released when the attempt returns, so the retry delays below run without it.
    const StepResult result = co_await run_attempt(environment, manager);
    switch (result.kind) {
      case K::Done:
        log_retry_success(policy);
        co_return SigninSuccess{};
      case K::SignedOut:
        co_return SigninFailure{SigninProblem::SignedOut, false, false};
      case K::CliLogout:
        co_return SigninFailure{SigninProblem::CliLogout, false, false};
      case K::Unavailable:
        co_return SigninFailure{SigninProblem::Unavailable, false, false};
      case K::OpIdRotated:
        // One rotation per call is followed by an immediate retry. If the fresh id is refused as
        // used too, the call ends, though the second new id is already stored for a later one.
        if (!rotated_once) {
          rotated_once = true;
          log_retry_attempt(policy, kUsedLabel, milliseconds(0));
          continue;
        }
        log_retry_attempt(policy, kUsedLabel, std::nullopt);
        co_return SigninFailure{SigninProblem::Unavailable, false, false};
      case K::Coded: {
        auto ended = co_await coded_retry(signin, policy, result.code, attempt);
        // Nothing returned means the delay has already been waited out, so the next attempt starts
        // at once.
        if (ended) co_return std::move(*ended);
        continue;
      }
      case K::Service: {
        const RetryOutcome outcome =
            co_await retry_with_policy(attempt, signin, policy, result.error, RetryStep::Handover);
        if (std::holds_alternative<RetryNow>(outcome)) continue;
        co_return from_retry(outcome);
      }
    }
  }
}

}  // namespace vorn::desktop::signin
