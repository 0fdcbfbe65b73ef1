#pragma once

// The one shared record of the browser sign-in: the attempt counter that tells a
// running sign-in whether it is still wanted, the status the front end shows, the
// wake-up that ends the waits of a replaced attempt, the run lock that makes
// sign-in tasks run one after another, and the environment the sign-in code
// reaches the world through.
//
// Sign-in work is cancelled by attempt number, never by aborting a task: starting
// or cancelling a sign-in raises the counter and wakes every wait; a step checks
// its attempt before it goes on and before it stores a status.
//
// "sign-in state" is held alone and only for short copies: never across a wait,
// while the listener runs or while an event is emitted. It is never held with the
// session manager's locks.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "framework/async_mutex.hpp"
#include "framework/notify_all.hpp"
#include "framework/set_once.hpp"
#include "session/signin_status_reset.hpp"
#include "signin/problem.hpp"

namespace vorn::fw {
class AppHandle;
}
namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

class SigninEnvironment;

struct SigninTaskArgs {
  std::uint64_t attempt = 0;
  bool fresh = false;          // a new attempt; signin.bin is not read
  bool handover_only = false;  // only hand the existing session to the daemon
};


inline constexpr std::string_view kSigninStateLockName = "sign-in state";
inline constexpr std::string_view kSigninRunLockName = "sign-in run lock";
inline constexpr std::string_view kSigninChangedEvent = "browser-auth:changed";

enum class SigninStatusKind : std::uint8_t { Idle, AwaitingBrowser, Finishing, SignedIn, Failed };

[[nodiscard]] std::string_view status_text(SigninStatusKind kind);

struct SigninStatus {
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> expires_at;
  std::optional<std::string> attempt_id;
  SigninStatusKind status = SigninStatusKind::Idle;
  std::optional<SigninProblem> problem;

  friend bool operator==(const SigninStatus&, const SigninStatus&) = default;
};

// {"status","user_code","verification_uri","expires_at","problem","attempt_id"},
// exactly these keys in this order, null for what is absent.
[[nodiscard]] std::string serialize_signin_status(const SigninStatus& status);

// Emits the status to every webview as "browser-auth:changed"; a failure is logged
// and otherwise ignored.
void emit_signin_changed(const fw::AppHandle& app, const SigninStatus& status);

using SigninListener = std::function<void(const SigninStatus&)>;

class Signin final : public session::SigninStatusReset {
 public:
  explicit Signin(std::shared_ptr<SigninEnvironment> environment);
  Signin(const Signin&) = delete;
  Signin& operator=(const Signin&) = delete;

  [[nodiscard]] SigninEnvironment& environment() const { return *environment_; }
  [[nodiscard]] const std::shared_ptr<SigninEnvironment>& shared_environment() const { return environment_; }
  // Held by the sign-in task for its whole life.
  [[nodiscard]] fw::AsyncMutex& run_lock() { return run_lock_; }
  // Set once at set-up; stores made before it is set are not reported. False when
  // one was set already.
  bool set_listener(SigninListener listener) { return listener_.set(std::move(listener)); }

  // Raises the counter, then wakes every wait: the running attempt is replaced.
  std::uint64_t next_attempt();
  [[nodiscard]] SigninStatus status();
  // The superseded failure once `attempt` is no longer the counter.
  [[nodiscard]] Result<void, SigninFailure> ensure_current(std::uint64_t attempt);
  // Stores the status only while `attempt` is the counter, then reports it.
  void set_status(std::uint64_t attempt, SigninStatus status);
  // Waits `delay_ms`, ended early when the counter changes; then `ensure_current`.
  [[nodiscard]] boost::asio::awaitable<Result<void, SigninFailure>> wait_or_superseded(std::uint64_t attempt,
                                                                                      std::uint64_t delay_ms);
  // Replaces the running attempt, makes the state idle, removes signin.bin and
  // starts the background cancel of its transaction; the status after it. The
  // second form also gives the attempt number the cancel left.
  SigninStatus cancel(const fw::AppHandle& app);
  SigninStatus cancel(const fw::AppHandle& app, std::uint64_t& attempt_left);
  void reset_after_sign_out(const fw::AppHandle& app) override;

  // For the starters of an attempt.
  [[nodiscard]] bool is_running();
  // The snapshot while an attempt is live (running, awaiting the browser or
  // finishing); nothing otherwise.
  [[nodiscard]] std::optional<SigninStatus> live_status();
  // A new attempt: running, a new attempt id (none when no random source gives
  // one), the texts cleared, finishing, no problem. Its number.
  std::uint64_t begin_attempt();
  // The start-up resume's decision under one hold of "sign-in state": with no
  // attempt running, a pending hand-over over "signed_in" or "failed" with a session
  // loaded keeps the status and its attempt id (handover only); a pending hand-over,
  // or else `resumable_file`, over "idle" begins a new attempt. The task's arguments
  // of the attempt started; nothing when none was.
  [[nodiscard]] std::optional<SigninTaskArgs> resume_attempt(bool pending_handover, bool session_loaded,
                                                             bool resumable_file);
  // Running set, or cleared, while `attempt` is still the counter.
  void mark_running(std::uint64_t attempt);
  void finish_attempt(std::uint64_t attempt);
  // While `attempt` is the counter: idle with no texts, no problem and no attempt
  // id; nothing is reported.
  void reset_if_current(std::uint64_t attempt);

 private:
  struct State {
    std::optional<SecretText> attempt_id;  // wiped when replaced or cleared
    std::optional<std::string> user_code;
    std::optional<std::string> verification_uri;
    std::optional<std::string> expires_at;
    std::optional<std::string> reported_attempt_id;
    SigninStatusKind status = SigninStatusKind::Idle;
    std::optional<SigninProblem> problem;
    std::uint64_t attempt = 0;
    bool running = false;

    void make_idle();
  };

  [[nodiscard]] static SigninStatus snapshot(const State& state);
  void report(const SigninStatus& status) const;

  std::shared_ptr<SigninEnvironment> environment_;
  NamedLock<State> state_;
  fw::NotifyAll attempt_changed_;
  fw::AsyncMutex run_lock_{kSigninRunLockName};
  fw::SetOnce<SigninListener> listener_;
};

// The registered session manager; the program ends without one, which only a
// broken set-up can cause.
[[nodiscard]] std::shared_ptr<session::SessionManager> session_manager_of(const fw::AppHandle& app);

}  // namespace vorn::desktop::signin
