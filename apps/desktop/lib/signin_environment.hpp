#pragma once

// The application's sign-in environment: the system clock, the supervision clock's
// timer, the desktop's opener, the machine's name, the native host's daemon
// operations, the session task's round and the device-signed account-service
// requests over the context's client. It reaches the application through a handle
// that does not keep it alive (the application holds the sign-in state that holds
// this); once the application is gone, the daemon operations answer as unavailable.

#include <memory>

#include "framework/app.hpp"
#include "signin/environment.hpp"

namespace vorn::desktop {

[[nodiscard]] std::shared_ptr<signin::SigninEnvironment> make_app_signin_environment(const fw::AppHandle& app);

}  // namespace vorn::desktop
