/*
 * Keeps the shared state of the browser sign-in and lets a newer attempt displace an older one.
 * Starting an attempt raises a counter under the state lock and wakes the waiting tasks. Methods
 * that are given an attempt number compare it with the counter under the same lock and change
 * nothing when it is out of date, so a displaced task may run on without overwriting its
 * successor's state. A status leaves as a copy made under the lock, and the listener and the app
 * event get that copy after the lock is released.
 */
#include "signin/signin_state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "framework/app.hpp"
#include "framework/strand_task.hpp"
#include "json/text.hpp"
#include "log/log.hpp"
#include "platform/lock_ranks.hpp"
#include "session/session_manager.hpp"
#include "signin/environment.hpp"

namespace vorn::desktop::signin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLibTarget = "vorn_desktop_lib";
// Indexed by the enumerator's value, so the order has to follow SigninStatusKind.
constexpr std::array<std::string_view, 5> kStatusTexts = {"idle", "awaiting_browser", "finishing", "signed_in",
                                                          "failed"};

// Ends with the first change of the attempt after `ticket`, or after the delay.
asio::awaitable<void> race_change(fw::NotifyAll& changed, fw::NotifyAll::Ticket ticket,
                                  SigninEnvironment& environment, std::uint64_t delay_ms) {
  using namespace asio::experimental::awaitable_operators;
  // Made outside the co_await expression, whose temporaries this compiler may
  // destroy twice.
  auto race = changed.wait(ticket) || environment.sleep_ms(delay_ms);
  co_await std::move(race);
}

}  // namespace

std::string_view status_text(SigninStatusKind kind) { return kStatusTexts[static_cast<std::size_t>(kind)]; }

// All six keys are written each time, in this order, with null for an absent value, so a reader of
// the event need not handle missing keys.
std::string serialize_signin_status(const SigninStatus& status) {
  std::string out = "{\"status\":";
  json::append_quoted(out, status_text(status.status));
  out += ",\"user_code\":";
  json::append_quoted_or_null(out, status.user_code);
  out += ",\"verification_uri\":";
  json::append_quoted_or_null(out, status.verification_uri);
  out += ",\"expires_at\":";
  json::append_quoted_or_null(out, status.expires_at);
  out += ",\"problem\":";
  json::append_quoted_or_null(out, status.problem ? std::optional<std::string>(problem_text(*status.problem)) : std::nullopt);
  out += ",\"attempt_id\":";
  json::append_quoted_or_null(out, status.attempt_id);
  out += '}';
  return out;
}

void emit_signin_changed(const fw::AppHandle& app, const SigninStatus& status) {
  auto emitted = app.emit(kSigninChangedEvent, serialize_signin_status(status));
  if (!emitted) log::warn(kLibTarget, "emit {}: {}", kSigninChangedEvent, emitted.error());
}

// The result is never null, since a missing manager ends the program; callers may use it
// unchecked.
std::shared_ptr<session::SessionManager> session_manager_of(const fw::AppHandle& app) {
  auto manager = app.state<session::SessionManager>();
  if (!manager) {
    std::fputs("internal error: no session manager\n", stderr);
    std::abort();
  }
  return manager;
}

// The caller holds the state lock. The attempt counter and the running flag stay as they are: a
// counter set back could make a displaced task's number current again.
void Signin::State::make_idle() {
  attempt_id.reset();
  user_code.reset();
  verification_uri.reset();
  expires_at.reset();
  reported_attempt_id.reset();
  status = SigninStatusKind::Idle;
  problem.reset();
}

Signin::Signin(std::shared_ptr<SigninEnvironment> environment)
    : environment_(std::move(environment)),
      state_(RankedName{kSigninStateLockName, lock_ranks::kSigninState}) {}

// Takes the state itself, so the caller must hold the lock. The id given to set_status shows only
// while idle; with any other status the copy carries the state's own attempt_id, or none if that
// is unset.
SigninStatus Signin::snapshot(const State& state) {
  SigninStatus copy{state.user_code, state.verification_uri, state.expires_at, std::nullopt, state.status,
                    state.problem};
  if (state.status == SigninStatusKind::Idle) {
    copy.attempt_id = state.reported_attempt_id;
  } else if (state.attempt_id) {
    copy.attempt_id = std::string(state.attempt_id->view());
  }
  return copy;
}

void Signin::report(const SigninStatus& status) const {
  if (const SigninListener* listener = listener_.get()) (*listener)(status);
}

std::uint64_t Signin::next_attempt() {
  std::uint64_t attempt = 0;
  {
    auto state = state_.lock_or_die();
    attempt = ++state->attempt;
  }
  // Notified after the counter has been raised. The other way round, a woken task could find its
  // number still current and carry on.
  attempt_changed_.notify_all();
  return attempt;
}

SigninStatus Signin::status() {
  auto state = state_.lock_or_die();
  return snapshot(*state);
}

// The answer holds only for the moment of the check, as the lock is released on return; later
// changes therefore compare the number again. The true flag sets a replaced attempt apart from
// other failures with the same problem.
Result<void, SigninFailure> Signin::ensure_current(std::uint64_t attempt) {
  auto state = state_.lock_or_die();
  if (state->attempt == attempt) return {};
  return fail(SigninFailure{SigninProblem::Unavailable, true, false});
}

void Signin::set_status(std::uint64_t attempt, SigninStatus status) {
  SigninStatus stored;
  {
    auto state = state_.lock_or_die();
    // Comparing and storing under one lock leaves no gap in which a new attempt could begin and
    // then be overwritten.
    if (state->attempt != attempt) return;
    state->user_code = std::move(status.user_code);
    state->verification_uri = std::move(status.verification_uri);
    state->expires_at = std::move(status.expires_at);
    state->reported_attempt_id = std::move(status.attempt_id);
    state->status = status.status;
    state->problem = status.problem;
    stored = snapshot(*state);
  }
  // The stored copy goes out, not the argument, because snapshot may choose a different attempt
  // id. With the lock released, the listener can call status() itself.
  report(stored);
}

asio::awaitable<Result<void, SigninFailure>> Signin::wait_or_superseded(std::uint64_t attempt,
                                                                        std::uint64_t delay_ms) {
  // The ticket comes first: a new attempt raised before the sleep starts still ends it.
  const fw::NotifyAll::Ticket ticket = attempt_changed_.ticket();
  // On a strand of its own: the two waits and their cancellations are serial.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await fw::await_on_strand(strand, race_change(attempt_changed_, ticket, *environment_, delay_ms));
  // The race does not tell which side ended it, so the counter decides. If the delay ran out just
  // as a new attempt began, the result is still a replaced attempt.
  co_return ensure_current(attempt);
}

void Signin::reset_after_sign_out(const fw::AppHandle& app) {
  // Asked before the state lock is taken, so the session manager is not called while it is held.
  if (session_manager_of(app)->has_session()) return;
  SigninStatus reset;
  {
    auto state = state_.lock_or_die();
    // Only a finished, signed-in state is reset. A running attempt keeps its status, and so does a
    // failed one, whose problem remains visible.
    if (state->running || state->status != SigninStatusKind::SignedIn) return;
    state->make_idle();
    reset = snapshot(*state);
  }
  emit_signin_changed(app, reset);
}

bool Signin::is_running() {
  auto state = state_.lock_or_die();
  return state->running;
}

std::optional<SigninStatus> Signin::live_status() {
  auto state = state_.lock_or_die();
  // The running flag alone is not enough: an attempt that is marked running but whose status is
  // still idle gives nothing.
  const bool live = state->running && (state->status == SigninStatusKind::AwaitingBrowser ||
                                       state->status == SigninStatusKind::Finishing);
  if (!live) return std::nullopt;
  return snapshot(*state);
}

void Signin::mark_running(std::uint64_t attempt) {
  auto state = state_.lock_or_die();
  if (state->attempt == attempt) state->running = true;
}

// A displaced task cannot clear its successor's flag: once attempt 4 has begun, finish_attempt(3)
// changes nothing.
void Signin::finish_attempt(std::uint64_t attempt) {
  auto state = state_.lock_or_die();
  if (state->attempt == attempt) state->running = false;
}

// Neither the listener nor the app hears of this reset, and the running flag is left to
// finish_attempt.
void Signin::reset_if_current(std::uint64_t attempt) {
  auto state = state_.lock_or_die();
  if (state->attempt == attempt) state->make_idle();
}

}  // namespace vorn::desktop::signin
