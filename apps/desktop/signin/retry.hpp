#pragma once

// The retry routine of the sign-in's account-service steps: a failed call is
// classified, and either tried again after a delay from the step's schedule or
// turned into the step's end. Two drivers: `retry_with_policy` (random jitter, the
// service's retry-after, ends early when the sign-in attempt is replaced) for the
// sign-in and hand-over steps, and the plain rule (fixed delays) for the cancels,
// which nothing interrupts. Every decision is logged as one line under
// `vorn_desktop_lib::retry`.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/native_error.hpp"
#include "signin/problem.hpp"

namespace vorn::desktop::signin {

class Signin;
class SigninEnvironment;

inline constexpr std::string_view kRetryTarget = "vorn_desktop_lib::retry";

// base_ms × 2^(failures − 1), never above cap_ms.
struct ExponentialSchedule {
  std::uint64_t base_ms = 0;
  std::uint64_t cap_ms = 0;
};
// The delay of each failure in turn; the last one repeats.
struct TableSchedule {
  std::span<const std::uint64_t> delays_ms;
};

// One per run of a step, owned by that step's task.
struct RetryPolicy {
  std::variant<ExponentialSchedule, TableSchedule> schedule;
  std::string_view name;
  std::int64_t deadline_ms = 0;  // no retry begins at or after it
  std::uint32_t max_attempts = 0;
  std::uint32_t attempt = 0;   // attempts started; the step raises it before each
  std::uint32_t failures = 0;  // failures counted for the delay, saturating

  // The schedules of the system, each from the sign-in clock's `now_ms` or the
  // sign-in file's times.
  [[nodiscard]] static RetryPolicy create(std::int64_t now_ms);
  [[nodiscard]] static RetryPolicy poll(std::int64_t deadline_ms);
  // Both counters resume at the sign-in file's redeem_attempts, so redeems made
  // before a restart count against the limit.
  [[nodiscard]] static RetryPolicy redeem(std::optional<std::int64_t> approved_ms, std::int64_t now_ms,
                                          std::uint32_t redeem_attempts);
  [[nodiscard]] static RetryPolicy handover(std::int64_t now_ms);
  [[nodiscard]] static RetryPolicy cancel(std::int64_t now_ms);
  [[nodiscard]] static RetryPolicy legacy_cancel(std::int64_t now_ms);
  // The program's one budget of legacy journal migrations: 5 runs 60 s apart, no
  // deadline within reach.
  [[nodiscard]] static RetryPolicy migrate();
};

enum class RetryStep : std::uint8_t { Create, Poll, Redeem, Handover, Cancel };

struct RetryDecision {
  bool retry = false;
  std::optional<std::uint32_t> server_delay_s;  // retry only
  bool slow_down = false;                       // retry only
  SigninProblem problem = SigninProblem::Unavailable;  // the retry's reason, or the stop's problem
  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
};

// The wait is over: run the next attempt.
struct RetryNow {
  SigninProblem reason = SigninProblem::Unavailable;  // of the last retried failure
  friend bool operator==(const RetryNow&, const RetryNow&) = default;
};
// The service refused the device's key-exchange key. The problem becomes
// "device_not_matched" when the fingerprint is the device's own.
struct KeyExchangeConflict {
  std::optional<std::string> registered_kx_fingerprint;
  bool at_create = false;
  SigninProblem problem = SigninProblem::DeviceKxConflict;
  friend bool operator==(const KeyExchangeConflict&, const KeyExchangeConflict&) = default;
};
using RetryOutcome = std::variant<RetryNow, SigninFailure, KeyExchangeConflict>;

// How a sign-in step that the retry routine serves ends.
struct SigninSuccess {
  friend bool operator==(const SigninSuccess&, const SigninSuccess&) = default;
};
using SigninOutcome = std::variant<SigninSuccess, SigninFailure, KeyExchangeConflict>;

// The delay of the policy's schedule for its failure count (0 counts as 1).
[[nodiscard]] std::uint64_t base_delay(const RetryPolicy& policy);
[[nodiscard]] RetryDecision classify_retry(RetryStep step, const cloud::NativeCallError& error);
[[nodiscard]] std::string retry_result_label(const cloud::NativeCallError& error);

// "step={} attempt={}/{} result={} next_in_ms={}" at Info with a delay; without one
// next_in_ms=0 and " (giving up)" at Warn.
void log_retry_attempt(const RetryPolicy& policy, std::string_view label,
                       std::optional<std::chrono::milliseconds> delay);
// "step={} attempt={}/{} result=ok" at Info.
void log_retry_success(const RetryPolicy& policy);

// After a failed call of the step begun under the sign-in attempt `attempt`: the
// next attempt once the delay has passed, or how the step ends. The policy's
// counters move; waits end early when the sign-in attempt is replaced.
[[nodiscard]] boost::asio::awaitable<RetryOutcome> retry_with_policy(std::uint64_t attempt, Signin& signin,
                                                                     RetryPolicy& policy,
                                                                     const cloud::NativeCallError& error,
                                                                     RetryStep step);

// The plain rule after a failed cancel: the delay before the next attempt on the
// sign-in clock of `environment`, or nothing for give up.
[[nodiscard]] std::optional<std::chrono::milliseconds> plain_retry_delay(SigninEnvironment& environment,
                                                                         RetryPolicy& policy,
                                                                         const cloud::NativeCallError& error);

// The jittered schedule delay of the policy's next attempt for the drawn `u`
// ((1 + 0.2 r) × base_delay, r = u / (2^32 − 1) × 2 − 1, rounded half away from
// zero): nothing once the attempts are used up or the delay would reach the deadline.
[[nodiscard]] std::optional<std::uint64_t> scheduled_delay(const RetryPolicy& policy, std::int64_t now_ms,
                                                           std::uint32_t u);

// A uniform 32-bit value from the request stamp's random sources; with neither
// giving one the program ends.
[[nodiscard]] std::uint32_t retry_jitter_draw();

}  // namespace vorn::desktop::signin
