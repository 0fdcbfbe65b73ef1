#pragma once

// The browser sign-in's state at set-up: the sign-in state with the application's
// environment and its status listener; the two commands that read and cancel it on
// the calling thread, and the one that begins an attempt on the runtime.

#include <memory>

#include "framework/app.hpp"
#include "lib/commands_shell.hpp"
#include "lib/dispatch.hpp"
#include "signin/signin_state.hpp"

namespace vorn::desktop {

// Tells every page of `status`, then, only for "signed_in", asks the "main"
// window on the main thread to unminimize, show itself and take the focus; each
// request that fails is logged at debug level and the next is still made.
[[nodiscard]] signin::SigninListener unminimize_after_approval(const fw::AppHandle& app);

// An idle sign-in state over the application's environment with that listener,
// registered among the application's objects (also as the session's status reset).
std::shared_ptr<signin::Signin> setup_signin(fw::AppHandle& app);

// browser_auth_status: the state follows a sign-out first, then its status;
// browser_auth_cancel: the running attempt replaced and the state idle, its status;
// browser_auth_begin: the status of the attempt it reused or started.
void register_signin_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
