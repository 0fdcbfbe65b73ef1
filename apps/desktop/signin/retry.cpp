/*
 * Decides what follows a failed account-service call. The error is classified as stop or retry,
 * the policy's schedule gives the delay, and the policy's attempt limit and deadline can still
 * turn a retry into an end. One driver adds jitter and the service's own delay and waits through
 * the sign-in object, so a newer sign-in attempt cuts the wait short; the other computes a fixed
 * delay and leaves the waiting to its caller. Both raise the policy's failure count but only read
 * its attempt count, which the step must raise before each call, so one policy has to last for the
 * whole run of a step.
 */
#include "signin/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cloud/native_proof.hpp"
#include "log/log.hpp"
#include "signin/environment.hpp"
#include "signin/signin_state.hpp"

namespace vorn::desktop::signin {
namespace {

using Kind = cloud::NativeCallError::Kind;
using Code = native_transport::NativeErrorCode;

// Milliseconds, indexed by failures − 1. The policies hold spans into these arrays, not copies, so
// the arrays need static storage.
constexpr std::array<std::uint64_t, 4> kCreateDelays = {2000, 4000, 8000, 16000};
constexpr std::array<std::uint64_t, 5> kPollDelays = {2000, 4000, 8000, 16000, 30000};
constexpr std::array<std::uint64_t, 2> kRedeemDelays = {2000, 10000};
constexpr std::array<std::uint64_t, 1> kCancelDelays = {2000};
constexpr std::array<std::uint64_t, 2> kLegacyCancelDelays = {5000, 30000};
constexpr std::array<std::uint64_t, 1> kMigrateDelays = {60000};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end was passed. A deadline near the limit then stays in the far future instead of wrapping
// into the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kI64Max : kI64Min;
}

// A plain cast of a delay above the signed range could give a negative number, which would slip
// under the deadline test.
std::int64_t as_signed(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(ms);
}

RetryDecision stop(SigninProblem problem) { return {false, std::nullopt, false, problem}; }
RetryDecision retry(SigninProblem reason, std::optional<std::uint32_t> server_delay_s = std::nullopt,
                    bool slow_down = false) {
  return {true, server_delay_s, slow_down, reason};
}

// The service's retry-after limited to 1..60 s, 0 counting as 1.
std::uint32_t clamped(std::uint32_t seconds) { return std::clamp<std::uint32_t>(seconds, 1, 60); }

// Only SlowDown, RateLimited and Unavailable lead to another attempt; a refusal without a code
// stops. The step matters twice: a rejected proof or authorization means signed out only in the
// hand-over, and a slow-down gets its special treatment only in a poll.
RetryDecision classify_refusal(RetryStep step, const cloud::NativeCallError& error) {
  if (!error.code) return stop(SigninProblem::Unavailable);
  switch (*error.code) {
    case Code::InvalidProof:
    case Code::Unauthorized:
      return stop(step == RetryStep::Handover ? SigninProblem::SignedOut : SigninProblem::Unavailable);
    case Code::Denied:
    case Code::Cancelled:
      return stop(SigninProblem::Cancelled);
    case Code::Expired:
      return stop(SigninProblem::TimedOut);
    case Code::SlowDown:
      // Without a retry-after the service's delay counts as 2 s. The flag set for a poll keeps
      // this refusal out of the failure count and lets the poll continue past its attempt limit.
      return retry(SigninProblem::Unavailable, error.retry_after_s ? clamped(*error.retry_after_s) : 2,
                   step == RetryStep::Poll);
    case Code::RateLimited:
      // A retry-after of 90 becomes 60 s; none leaves the delay to the schedule alone.
      return retry(SigninProblem::RateLimited,
                   error.retry_after_s ? std::optional(clamped(*error.retry_after_s)) : std::nullopt);
    case Code::Unavailable:
      return retry(SigninProblem::Unavailable);
    case Code::DeviceKeyConflict:
      return stop(SigninProblem::DeviceKeyConflict);
    case Code::DeviceKxConflict:
      return stop(SigninProblem::DeviceKxConflict);
    case Code::DeviceLimit:
      return stop(SigninProblem::DeviceLimit);
    case Code::WorkspaceSuspended:
    case Code::WorkspaceLapsed:
      return stop(SigninProblem::Workspace);
    case Code::InvalidRequest:
    case Code::NotFound:
    case Code::Used:
    case Code::Committed:
    case Code::Busy:
    case Code::AccountChanged:
    case Code::IdempotencyConflict:
    case Code::Unsupported:
      break;
  }
  return stop(SigninProblem::Unavailable);
}

// (1 + 0.2 r) × base with r = u / (2^32 − 1) × 2 − 1, rounded half away from zero.
std::uint64_t jittered(std::uint64_t base, std::uint32_t u) {
  // u = 0 gives r = −1 and the largest u gives r = 1, so a base of 2000 ends between 1600 and 2400
  // ms.
  const double r = std::clamp(static_cast<double>(u) / 4294967295.0 * 2.0 - 1.0, -1.0, 1.0);
  const double value = std::round((1.0 + 0.2 * r) * static_cast<double>(base));
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly. Converting a value at or above it to 64 bits
  // would be undefined, so it saturates first.
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

// The step's end for a decision that stops it.
RetryOutcome stopped(RetryStep step, const cloud::NativeCallError& error, const RetryDecision& decision) {
  const bool at_create = step == RetryStep::Create;
  if (error.kind == Kind::Refused && error.code == Code::DeviceKxConflict) {
    // Absent: the service sent no fingerprint. Empty: it sent one that is no key
    // fingerprint, which names nothing to take over.
    if (!error.registered_kx_fingerprint) return KeyExchangeConflict{std::nullopt, at_create};
    const std::string& fingerprint = *error.registered_kx_fingerprint;
    if (!fingerprint.empty()) return KeyExchangeConflict{fingerprint, at_create};
  }
  // An empty fingerprint also arrives here and ends as a plain failure whose problem is still
  // DeviceKxConflict.
  return SigninFailure{decision.problem, false, at_create};
}

}  // namespace

// Five attempts have four waits between them: 2 + 4 + 8 + 16 = 30 s, or at most 36 s with full
// jitter, which leaves part of the 60 s for the calls themselves.
RetryPolicy RetryPolicy::create(std::int64_t now_ms) {
  return {TableSchedule{kCreateDelays}, "create", saturating_add(now_ms, 60'000), 5};
}

// From the fifth counted failure on, the scheduled wait stays at 30 s before jitter.
RetryPolicy RetryPolicy::poll(std::int64_t deadline_ms) {
  return {TableSchedule{kPollDelays}, "poll", deadline_ms, 900};
}

// The ten minutes run from the approval when it is known, so a restart does not extend them. With
// redeem_attempts 1, the next attempt is number 2, and its failure is the second: it waits 10 s
// before jitter, not 2 s.
RetryPolicy RetryPolicy::redeem(std::optional<std::int64_t> approved_ms, std::int64_t now_ms,
                                std::uint32_t redeem_attempts) {
  return {TableSchedule{kRedeemDelays}, "redeem", saturating_add(approved_ms.value_or(now_ms), 600'000), 3,
          redeem_attempts, redeem_attempts};
}

// The waits double from 5 s to 160 s, then stay at 300 s because 320 s exceeds the cap. The nine
// waits between ten attempts add up to 1215 s before jitter, well inside the 2400 s.
RetryPolicy RetryPolicy::handover(std::int64_t now_ms) {
  return {ExponentialSchedule{5000, 300'000}, "handover", saturating_add(now_ms, 2'400'000), 10};
}

RetryPolicy RetryPolicy::cancel(std::int64_t now_ms) {
  return {TableSchedule{kCancelDelays}, "cancel", saturating_add(now_ms, 10'000), 2};
}

// Two repeats, after 5 s and after 30 s. The second one still fits the 60 s only if the calls
// before it take less than 25 s in all.
RetryPolicy RetryPolicy::legacy_cancel(std::int64_t now_ms) {
  return {TableSchedule{kLegacyCancelDelays}, "legacy_cancel", saturating_add(now_ms, 60'000), 3};
}

// The attempt count is what ends this one. The table has a single entry, so every wait is the
// same.
RetryPolicy RetryPolicy::migrate() {
  return {TableSchedule{kMigrateDelays}, "migrate", 4'611'686'018'427'387'903, 5};
}

std::uint64_t base_delay(const RetryPolicy& policy) {
  // The test for 0 keeps the unsigned subtraction from wrapping to a huge index.
  const std::uint32_t i = policy.failures == 0 ? 0 : policy.failures - 1;
  if (const auto* table = std::get_if<TableSchedule>(&policy.schedule)) {
    // An empty table has to be caught first, since size() − 1 would wrap.
    if (table->delays_ms.empty()) return 0;
    return table->delays_ms[std::min<std::size_t>(i, table->delays_ms.size() - 1)];
  }
  const auto& exponential = std::get<ExponentialSchedule>(policy.schedule);
  // Shifting a 64-bit value by 64 or more is undefined, hence the limit of 32. The comparison that
  // follows finds out before the shift whether high bits would be lost. With base 5000 and 7
  // failures, 5000 << 6 = 320000 is cut to a cap of 300000.
  const unsigned shift = std::min<std::uint32_t>(i, 32);
  std::uint64_t product = 0;
  if (exponential.base_ms > (kU64Max >> shift)) {
    product = kU64Max;
  } else {
    product = exponential.base_ms << shift;
  }
  return std::min(exponential.cap_ms, product);
}

// A transport failure or a status of 500 and above is retried in each step, while a lower status
// such as 404 under Kind::Status stops. A call that could not be built, or a reply of an
// unexpected form, stops as well.
RetryDecision classify_retry(RetryStep step, const cloud::NativeCallError& error) {
  switch (error.kind) {
    case Kind::Transport:
      return retry(SigninProblem::Offline);
    case Kind::Status:
      return error.status >= 500 ? retry(SigninProblem::Unavailable) : stop(SigninProblem::Unavailable);
    case Kind::Refused:
      return classify_refusal(step, error);
    case Kind::Build:
    case Kind::Unexpected:
    case Kind::NotFound:
      break;
  }
  return stop(SigninProblem::Unavailable);
}

std::string retry_result_label(const cloud::NativeCallError& error) {
  switch (error.kind) {
    case Kind::Build:
      return "invalid_request";
    case Kind::Unexpected:
      return "decode_" + std::to_string(error.status);
    case Kind::Transport:
      return "network";
    case Kind::NotFound:
      return "unsupported_" + std::to_string(error.status);
    case Kind::Status:
      return "http_" + std::to_string(error.status);
    case Kind::Refused:
      break;
  }
  // A refusal without a code gets the same form of label as a plain status error.
  return error.code ? std::string(native_transport::wire_text(*error.code)) : "http_" + std::to_string(error.status);
}

void log_retry_attempt(const RetryPolicy& policy, std::string_view label,
                       std::optional<std::chrono::milliseconds> delay) {
  if (delay) {
    log::info(kRetryTarget, "step={} attempt={}/{} result={} next_in_ms={}", policy.name, policy.attempt,
              policy.max_attempts, label, delay->count());
  } else {
    log::warn(kRetryTarget, "step={} attempt={}/{} result={} next_in_ms=0 (giving up)", policy.name,
              policy.attempt, policy.max_attempts, label);
  }
}

void log_retry_success(const RetryPolicy& policy) {
  log::info(kRetryTarget, "step={} attempt={}/{} result=ok", policy.name, policy.attempt, policy.max_attempts);
}

// The attempt that just failed is already counted, so with a limit of 5 the fifth failure gets no
// delay. The deadline is compared with the jittered wait, so close to it the draw decides whether
// another attempt fits; a wait that ends exactly on the deadline does not.
std::optional<std::uint64_t> scheduled_delay(const RetryPolicy& policy, std::int64_t now_ms, std::uint32_t u) {
  if (policy.attempt >= policy.max_attempts) return std::nullopt;
  const std::uint64_t wait = jittered(base_delay(policy), u);
  if (saturating_add(now_ms, as_signed(wait)) >= policy.deadline_ms) return std::nullopt;
  return wait;
}

std::uint32_t retry_jitter_draw() {
  std::array<unsigned char, 4> bytes{};
  if (!cloud::fill_stamp_random(bytes)) {
    std::fputs("internal error: retry: no random source\n", stderr);
    std::abort();
  }
  // Low byte first, by shifts, so the machine's byte order plays no part. The casts come before
  // the shifts because an unsigned char would be promoted to int, which a high byte shifted by 24
  // can overflow.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The awaitable starts only when it is awaited and takes its objects by reference, so the caller
// keeps the policy, the error and the sign-in alive until it has ended.
boost::asio::awaitable<RetryOutcome> retry_with_policy(std::uint64_t attempt, Signin& signin, RetryPolicy& policy,
                                                       const cloud::NativeCallError& error, RetryStep step) {
  const std::string label = retry_result_label(error);
  const RetryDecision decision = classify_retry(step, error);
  if (!decision.retry) {
    log_retry_attempt(policy, label, std::nullopt);
    co_return stopped(step, error, decision);
  }
  const SigninProblem reason = decision.problem;
  // Counted before the delay is looked up, since base_delay reads failures − 1. A slow-down leaves
  // the count alone, so the next real failure goes on where the schedule stood. Wrapping to 0
  // would bring back the shortest delay, hence the stop at the maximum.
  if (!decision.slow_down && policy.failures != std::numeric_limits<std::uint32_t>::max()) ++policy.failures;
  const std::uint32_t u = retry_jitter_draw();
  const std::int64_t now = signin.environment().now_ms();
  const std::optional<std::uint64_t> server_ms =
      decision.server_delay_s ? std::optional<std::uint64_t>(std::uint64_t{*decision.server_delay_s} * 1000)
                              : std::nullopt;

  std::optional<std::uint64_t> delay = scheduled_delay(policy, now, u);
  // The service can lengthen the wait but not shorten it: 8 s from the schedule and 5 s from the
  // service give 8 s.
  if (delay) delay = std::max(*delay, server_ms.value_or(0));
  // Past its attempts or its deadline, a poll still follows the service's slow-down
  // up to the deadline.
  if (!delay && decision.slow_down && server_ms && now < policy.deadline_ms) delay = server_ms;

  // The step ends with the problem of the failure that used up the policy, for example Offline
  // after a transport error.
  if (!delay) {
    log_retry_attempt(policy, label, std::nullopt);
    co_return SigninFailure{reason, false, false};
  }
  log_retry_attempt(policy, label, std::chrono::milliseconds(as_signed(*delay)));
  auto current = co_await signin.wait_or_superseded(attempt, *delay);
  // A replaced attempt ends with the failure from ensure_current, not with this call's reason, so
  // the caller must not start another call.
  if (!current) co_return current.error();
  co_return RetryNow{reason};
}

// Unlike retry_with_policy, this counts a failure that stops the step too, and it uses neither
// jitter nor the service's retry-after.
std::optional<std::chrono::milliseconds> plain_retry_delay(SigninEnvironment& environment, RetryPolicy& policy,
                                                           const cloud::NativeCallError& error) {
  const std::string label = retry_result_label(error);
  const RetryDecision decision = classify_retry(RetryStep::Cancel, error);
  if (policy.failures != std::numeric_limits<std::uint32_t>::max()) ++policy.failures;
  std::optional<std::chrono::milliseconds> delay;
  if (decision.retry) {
    const std::int64_t now = environment.now_ms();
    const std::int64_t wait = as_signed(base_delay(policy));
    // With the cancel policy, a first failure 3 s in gives 3 + 2 = 5 s, below the 10 s deadline,
    // so the wait is 2 s. The second failure finds attempt 2 of 2 and gives up.
    if (policy.attempt < policy.max_attempts && saturating_add(now, wait) < policy.deadline_ms) {
      delay = std::chrono::milliseconds(wait);
    }
  }
  log_retry_attempt(policy, label, delay);
  return delay;
}

}  // namespace vorn::desktop::signin
