#pragma once

// The device and account profile commands, each in the account commands' frame:
// cloud_devices and cloud_remove_device (a "manageToken" of the page's own, when
// given, is the bearer in place of the session's token and is never recovered
// for), cloud_me (which publishes the session status after a reply) and
// cloud_set_locale.

#include <memory>

#include "lib/dispatch.hpp"

namespace vorn::desktop {

struct ShellServices;

// Registers the four commands' bodies; they run once the application is built.
void register_account_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
