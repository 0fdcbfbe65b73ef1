#pragma once

// The background cancel of an abandoned sign-in's transaction at the account
// service, so that a later approval in the browser cannot be redeemed. It runs
// after the user-facing state was reset, nobody waits for it, and a new sign-in
// does not interrupt it: its only traces are the retry routine's log lines.

#include <boost/asio/awaitable.hpp>

#include "signin/signin_file.hpp"

namespace vorn::fw {
class AppHandle;
}
namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

class SigninEnvironment;

// The task `Signin::cancel` starts: the registered sign-in state's environment and
// session manager (the program ends without them), then `run_signin_retry`.
[[nodiscard]] boost::asio::awaitable<void> cancel_abandoned_transaction(fw::AppHandle app, SigninFile file);

// At most two cancels 2 s apart within 10 s of the start, one cancel id for both;
// nothing is sent without a transaction, a random id or a checked identity.
[[nodiscard]] boost::asio::awaitable<void> run_signin_retry(SigninEnvironment& environment,
                                                            session::SessionManager& manager, SigninFile file);

}  // namespace vorn::desktop::signin
