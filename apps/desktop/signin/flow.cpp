/*
 * Runs one browser sign-in as a state machine whose state is the SigninFile. run_browser_signin
 * dispatches on `file.step`; create_step and poll_step either advance that step, write the file
 * and return nothing, or return the outcome that ends the flow, while redeem_step passes its
 * grants to adopt and ends the flow itself. The steps share one Flow of references, and each loop
 * asks the Signin whether its attempt is still current before it sends another request. Calls that
 * fail go through retry_with_policy, which decides between another pass and an end.
 */
#include "signin/flow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "cloud/native_transactions.hpp"
#include "cloud/wire_text.hpp"
#include "device_identity/device_record.hpp"
#include "device_identity/identity_check.hpp"
#include "log/log.hpp"
#include "platform/constants.hpp"
#include "session/session_manager.hpp"
#include "settings/text.hpp"
#include "signin/abandoned_cancel.hpp"
#include "signin/browser_fields.hpp"
#include "signin/environment.hpp"
#include "signin/signin_state.hpp"
#include "signin/wire_records.hpp"

namespace vorn::desktop::signin {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kDeviceNameChars = 120;

// Nothing: back to the entry, which dispatches by the file's step.
using StepEnd = std::optional<SigninOutcome>;

SigninFailure unavailable() { return {SigninProblem::Unavailable, false, false}; }

// The end of a step for an outcome of the retry routine other than retry_now.
SigninOutcome ended(RetryOutcome outcome) {
  if (auto* conflict = std::get_if<KeyExchangeConflict>(&outcome)) return std::move(*conflict);
  // std::get throws on a RetryNow, so callers test for that alternative first, as the three steps
  // do.
  return std::get<SigninFailure>(outcome);
}

// Holds references only, so whatever it names must outlive the run_browser_signin coroutine that
// keeps it. Steps change the caller's SigninFile through it.
struct Flow {
  Signin& signin;
  SigninEnvironment& environment;
  session::SessionManager& manager;
  const device::SecretStore& store;
  SigninFile& file;
  // Identifies this run to the Signin in ensure_current, set_status and the waits.
  std::uint64_t attempt;

  // Writes the whole record, so callers change the fields first. When the write fails, the file in
  // memory is already ahead of signin.bin.
  [[nodiscard]] Result<void, SigninFailure> write_file() const {
    return check_signin_file_write(write_signin_file(store, file));
  }
};

// The device context of a step's call; a failed check is logged with the step's
// name and ends the flow.
Result<device::DeviceContext, SigninFailure> step_context(session::SessionManager& manager, std::string_view step) {
  auto context = device::check_identity_for_signin(manager);
  if (!context) {
    log::warn(kLogTarget, "step={} result=parts_{}", step, device::identity_check_error_name(context.error()));
    return fail(unavailable());
  }
  return std::move(*context);
}

// U+0000 to U+001F, U+007F and U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F) dropped.
std::string without_controls(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Steps onto the second byte; the loop's own increment then steps past it.
        ++i;
        continue;
      }
    }
    kept.push_back(text[i]);
  }
  return kept;
}

// Holds the environment until the cancel ends; the manager lives as long as the
// runtime the cancel runs on.
asio::awaitable<void> cancel_abandoned(std::shared_ptr<SigninEnvironment> environment,
                                       session::SessionManager& manager, SigninFile file) {
  // The environment pointer and the file are by-value parameters, so they live in this coroutine's
  // frame and stay valid after the flow that spawned it has returned.
  co_await run_signin_retry(*environment, manager, std::move(file));
}

// The file as it was with the new transaction, to the cancel nobody waits for.
asio::awaitable<void> cancel_in_background(const Flow& flow, Transaction created) {
  // A copy, so the caller's file never names a transaction this flow is giving up.
  SigninFile abandoned = flow.file;
  abandoned.transaction = std::move(created);
  // The await only fetches the current executor; co_spawn starts the cancel and `detached` drops
  // its result.
  asio::co_spawn(co_await asio::this_coro::executor,
                 cancel_abandoned(flow.signin.shared_environment(), flow.manager, std::move(abandoned)),
                 asio::detached);
}

// Repeats until a reply arrives. Each pass builds the device context and the request anew, but
// `request_id` comes unchanged from the file, so every retry names the same request.
asio::awaitable<StepEnd> create_step(Flow& flow) {
  RetryPolicy policy = RetryPolicy::create(flow.environment.now_ms());
  std::optional<cloud::NativeCreateReplyV2> reply;
  while (!reply) {
    if (auto current = flow.signin.ensure_current(flow.attempt); !current) co_return current.error();
    // Counted before the call, so the number retry_with_policy sees includes the attempt that
    // failed.
    ++policy.attempt;
    auto context = step_context(flow.manager, "create");
    if (!context) co_return context.error();
    auto device = device::build_device_identity(*context);
    if (!device) {
      log::warn(kLogTarget, "step=create result={}", native_transport::wire_text(device.error()));
      co_return unavailable();
    }
    cloud::NativeCreateRequest request{flow.file.request_id, flow.file.install_id, cloud::NativeClientKind::Desktop,
                                       std::move(*device), signin_device_name(flow.environment.device_name()),
                                       std::nullopt};
    // An expected account that is not a valid v4 UUID ends the sign-in; the request is not sent
    // without the expectation.
    if (context->expected_account_id) {
      request.expected_account_id = cloud::validate_uuid_v4(*context->expected_account_id);
      if (!request.expected_account_id) co_return unavailable();
    }
    auto created = co_await flow.environment.create_transaction(*context, request);
    if (!created) {
      RetryOutcome outcome =
          co_await retry_with_policy(flow.attempt, flow.signin, policy, created.error(), RetryStep::Create);
      if (std::holds_alternative<RetryNow>(outcome)) continue;
      co_return ended(std::move(outcome));
    }
    log_retry_success(policy);
    reply = std::move(*created);
  }

  Transaction transaction{std::move(reply->transaction_id), std::move(reply->transaction_code),
                          std::move(reply->user_code), std::string(reply->expires_at.view())};
  // Replaced while the request was out: nothing is written or opened, and the new
  // transaction is cancelled in the background.
  if (auto current = flow.signin.ensure_current(flow.attempt); !current) {
    co_await cancel_in_background(flow, std::move(transaction));
    co_return current.error();
  }
  // Transaction and step are written before the browser opens, so a run started again from here
  // polls this transaction and does not create a second one.
  flow.file.transaction = std::move(transaction);
  flow.file.step = SigninStep::wait;
  if (auto written = flow.write_file(); !written) co_return written.error();
  flow.signin.set_status(flow.attempt, awaiting_browser_status(*flow.file.transaction));
  // A true result is the failure case. It is only logged: the status set above already describes
  // the transaction, and polling goes on.
  if (flow.environment.open_browser(authorize_address(flow.file.transaction->user_code.view()))) {
    log::warn(kLogTarget, "step=open_browser result=failed");
  }
  co_return std::nullopt;
}

// Returns nothing only once the approval is stored as step `redeem`; every other way out carries
// the outcome that ends the flow.
asio::awaitable<StepEnd> poll_step(Flow& flow) {
  // A flow resumed at `wait` has not been through create_step, so the status is set here as well.
  if (flow.file.transaction) flow.signin.set_status(flow.attempt, awaiting_browser_status(*flow.file.transaction));
  // The deadline is an absolute time from the file, so a restart does not lengthen the polling
  // window.
  RetryPolicy policy = RetryPolicy::poll(flow.file.deadline_ms);
  bool offline = false;
  // Set after a retry given at or past the attempt limit, which only the service's
  // slow-down gives: that poll goes on up to the deadline.
  bool slowed_past_limit = false;
  while (true) {
    if (auto current = flow.signin.ensure_current(flow.attempt); !current) co_return current.error();
    // Were the limit 5, a retry granted after poll 5 failed would set the flag, and the next pass
    // would see 5 >= 5 yet still send poll 6.
    const bool attempts_used = policy.attempt >= policy.max_attempts && !slowed_past_limit;
    if (attempts_used || flow.environment.now_ms() >= flow.file.deadline_ms) {
      log_retry_attempt(policy, "deadline", std::nullopt);
      // The latest poll decides: if it failed for lack of a connection the end is Offline,
      // otherwise TimedOut.
      co_return SigninFailure{offline ? SigninProblem::Offline : SigninProblem::TimedOut, false, false};
    }
    ++policy.attempt;
    auto inputs = build_poll_request(flow.manager, flow.file);
    if (!inputs) co_return unavailable();
    auto context = step_context(flow.manager, "poll");
    if (!context) co_return context.error();
    auto polled = co_await flow.environment.poll_transaction(*context, *inputs);
    if (!polled) {
      const bool at_limit = policy.attempt >= policy.max_attempts;
      RetryOutcome outcome =
          co_await retry_with_policy(flow.attempt, flow.signin, policy, polled.error(), RetryStep::Poll);
      if (const auto* again = std::get_if<RetryNow>(&outcome)) {
        offline = again->reason == SigninProblem::Offline;
        slowed_past_limit = at_limit;
        continue;
      }
      co_return ended(std::move(outcome));
    }
    offline = false;
    slowed_past_limit = false;
    // Any answer, even Pending, breaks the run of failures, so a later error is counted from zero.
    // The attempt count is not reset.
    policy.failures = 0;
    log_retry_success(policy);
    switch (polled->status) {
      case cloud::NativePollStatus::Approved:
      // Redeemed is no end here: it takes the same path as Approved, and redeem_step then asks for
      // the grants with the file's `redemption_id`.
      case cloud::NativePollStatus::Redeemed: {
        flow.file.step = SigninStep::redeem;
        // Stored because redeem_step builds its retry policy from the approval time, also after a
        // restart.
        flow.file.approved_ms = flow.environment.now_ms();
        if (auto written = flow.write_file(); !written) co_return written.error();
        SigninStatus finishing;
        finishing.status = SigninStatusKind::Finishing;
        flow.signin.set_status(flow.attempt, std::move(finishing));
        co_return std::nullopt;
      }
      case cloud::NativePollStatus::Denied:
        log::warn(kLogTarget, "step=poll result=ended_Denied");
        co_return SigninFailure{SigninProblem::Cancelled, false, false};
      case cloud::NativePollStatus::Cancelled:
        log::warn(kLogTarget, "step=poll result=ended_Cancelled");
        co_return SigninFailure{SigninProblem::Cancelled, false, false};
      case cloud::NativePollStatus::Expired:
        log::warn(kLogTarget, "step=poll result=expired");
        co_return SigninFailure{SigninProblem::TimedOut, false, false};
      case cloud::NativePollStatus::Pending:
      // A status this build does not know is treated as Pending, so polling goes on until a limit
      // is reached.
      case cloud::NativePollStatus::Unrecognised:
        break;
    }
    // Reached only while the transaction is still open; a failed poll goes back through `continue`
    // without this pause.
    if (auto current = co_await flow.signin.wait_or_superseded(flow.attempt, kPendingIntervalMs); !current) {
      co_return current.error();
    }
  }
}

// The redeemed grants become the session manager's session, under `cycle_lock` and
// `operations` only for the adoption itself.
asio::awaitable<SigninOutcome> adopt(Flow& flow, const cloud::NativeRedeemReplyV2& reply) {
  // The last check of the attempt: past it, adopt runs on to success or Unavailable whatever
  // happens to the attempt.
  if (auto current = flow.signin.ensure_current(flow.attempt); !current) co_return current.error();
  auto context = device::check_identity_for_signin(flow.manager);
  if (!context) co_return unavailable();
  auto device = device::build_device_identity(*context);
  if (!device) co_return unavailable();
  // Becomes the operation id of the pending hand-over record, which starts without a grant;
  // hand_over_session later requests one under this id.
  std::optional<SecretText> op_id = signin_random_uuid();
  if (!op_id || !flow.file.transaction) co_return unavailable();

  {
    // `cycle_lock` comes before `operations`, the same order as in the hand-over attempt. Taking
    // them the other way round could leave two coroutines each waiting for the lock the other
    // holds.
    auto flows = co_await flow.manager.cycle_lock().lock();
    auto operations = co_await flow.manager.operations().lock();
    auto adopted = flow.manager.adopt_signin(
        reply.grant, *device, {flow.file.transaction->transaction_id, flow.file.redemption_id},
        cloud::Handover{std::move(*op_id), std::nullopt});
    if (!adopted) {
      log::warn(kLogTarget, "step=install result={}", native_transport::wire_text(adopted.error()));
      co_return unavailable();
    }
    operations.reset();
  }
  std::error_code ignored;
  // Removed only after the adoption, so a failed one leaves the file at step `redeem` for another
  // run. The error_code overload keeps a failed removal from throwing, and the sign-in still
  // counts as a success.
  std::filesystem::remove(flow.manager.parts().home / kSigninFileName, ignored);
  // Whatever held `operations` across the adoption has let it go.
  (void)co_await flow.manager.operations().lock();
  co_return SigninSuccess{};
}

asio::awaitable<SigninOutcome> redeem_step(Flow& flow) {
  // Approval time and attempts used both come from the file, so a resumed flow continues the old
  // budget.
  RetryPolicy policy =
      RetryPolicy::redeem(flow.file.approved_ms, flow.environment.now_ms(), flow.file.redeem_attempts);
  while (true) {
    if (auto current = flow.signin.ensure_current(flow.attempt); !current) co_return current.error();
    if (policy.attempt >= policy.max_attempts || flow.environment.now_ms() >= policy.deadline_ms) {
      log_retry_attempt(policy, "budget", std::nullopt);
      co_return unavailable();
    }
    ++policy.attempt;
    flow.file.redeem_attempts = policy.attempt;
    // Written before the request goes out, so an attempt cut off by a crash still counts and
    // restarts cannot add attempts.
    if (auto written = flow.write_file(); !written) co_return written.error();
    auto inputs = build_poll_request(flow.manager, flow.file);
    if (!inputs) co_return unavailable();
    auto context = step_context(flow.manager, "redeem");
    if (!context) co_return context.error();
    // `redemption_id` is the same on every pass and across restarts, as no step changes it.
    const cloud::NativeRedeemRequest request{std::move(*inputs), flow.file.redemption_id};
    auto redeemed = co_await flow.environment.redeem_transaction(*context, request);
    if (!redeemed) {
      RetryOutcome outcome =
          co_await retry_with_policy(flow.attempt, flow.signin, policy, redeemed.error(), RetryStep::Redeem);
      if (std::holds_alternative<RetryNow>(outcome)) continue;
      co_return ended(std::move(outcome));
    }
    log_retry_success(policy);
    // The reply's secrets go wiped with it.
    co_return co_await adopt(flow, *redeemed);
  }
}

}  // namespace

SecretText signin_device_name(std::optional<std::string> name) {
  // Controls go first, so a leading U+0001 neither shields the space behind it from the trim nor
  // uses up one of the 120 characters.
  const std::string kept = without_controls(name.value_or(""));
  const std::string cut = take_chars(text::trim_white_space(kept), kDeviceNameChars);
  // The cut can leave white space at the end: with 119 letters, a space and more text, the space
  // is character 120, and this second trim brings the name down to 119.
  if (auto valid = cloud::validate_display_name(SecretText(text::trim_white_space(cut)))) return std::move(*valid);
  return SecretText(vorn::platform::kFallbackDeviceName);
}

asio::awaitable<SigninOutcome> run_browser_signin(Signin& signin, session::SessionManager& manager,
                                                  const device::SecretStore& store, SigninFile& file,
                                                  std::uint64_t attempt) {
  Flow flow{signin, signin.environment(), manager, store, file, attempt};
  while (true) {
    if (auto current = signin.ensure_current(attempt); !current) co_return current.error();
    // Empty after a step means `file.step` has moved on and the loop dispatches again. redeem_step
    // always yields an outcome, so a flow that starts at `create` takes at most three passes.
    StepEnd end;
    switch (file.step) {
      case SigninStep::create:
        end = co_await create_step(flow);
        break;
      case SigninStep::wait:
        end = co_await poll_step(flow);
        break;
      case SigninStep::redeem:
        end = co_await redeem_step(flow);
        break;
    }
    if (end) co_return std::move(*end);
  }
}

}  // namespace vorn::desktop::signin
