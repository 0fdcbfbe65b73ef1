#pragma once

// The two-factor, password and sign-up commands: `cloud_totp_setup`,
// `cloud_totp_confirm` and `cloud_totp_disable` in the account commands' frame;
// `cloud_forgot_password` and `cloud_reset_password` without any lock or session;
// `cloud_signup`, which signs nobody in. Failures answer the command error object.

#include <memory>

#include "lib/dispatch.hpp"

namespace vorn::desktop {

struct ShellServices;

// Registers the seven commands' bodies; they run once the application is built.
void register_account_security_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
