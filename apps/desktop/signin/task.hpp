#pragma once

// The sign-in task: the one background task that carries a browser sign-in attempt
// from its start to its end. Tasks run one after another under the sign-in run
// lock. A new attempt is admitted first (the daemon's native side usable, the
// daemon's session reconciled, the install fence and a fresh signin.bin) unless
// signin.bin resumes one; then the browser flow runs, an unsuccessful attempt's
// transaction is cancelled, a settled key-exchange conflict starts over, and the
// session is handed to the daemon. The final status is signed_in or failed; the
// hand-over mode only hands an existing session over and stores no status.
//
// The session manager's locks are held only for the admission's checks and the
// device id changes, never while the browser flow waits for the user.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "signin/kx_conflict.hpp"
#include "signin/signin_state.hpp"

namespace vorn::fw {
class AppHandle;
}
namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

class Signin;

// Starts `run_signin_task` on the application's runtime, detached.
void spawn_signin_task(const fw::AppHandle& app, SigninTaskArgs args);

// The registered `Signin` and session manager (the program ends without them),
// `run_signin_attempt`, then the session status publication.
[[nodiscard]] boost::asio::awaitable<void> run_signin_task(fw::AppHandle app, SigninTaskArgs args);

// The whole attempt under the run lock; its effects are the status left in
// `signin`, signin.bin and the daemon-side changes of its steps.
[[nodiscard]] boost::asio::awaitable<void> run_signin_attempt(Signin& signin, session::SessionManager& manager,
                                                              SigninTaskArgs args);

#ifdef VORN_TEST_HOOKS
// Test builds: while set, the task settles key-exchange conflicts with `resolver`.
using KxResolverForTests = std::function<KxSettlement(session::SessionManager&, std::optional<std::string_view>)>;
void set_kx_resolver_for_tests(KxResolverForTests resolver);
// Test builds: while set, `spawn_signin_task` hands its arguments to `observer`
// instead of starting a task.
using SpawnObserverForTests = std::function<void(SigninTaskArgs)>;
void set_spawn_observer_for_tests(SpawnObserverForTests observer);
#endif

}  // namespace vorn::desktop::signin
