#pragma once

// The sync-key commands that work with recovery files: sync_keys_lock,
// sync_keys_rotation_code and sync_keys_recover. Each holds `cycle_lock` from its
// first step to its reply and runs its flow (native_sync/sync_key_flows.hpp) with
// the application's own recovery-file choosers; replies are `SyncCommandReply`
// texts, failures command error objects with null details.

#include <memory>

#include "lib/commands_shell.hpp"
#include "lib/dispatch.hpp"

namespace vorn::desktop {

// Registers the three commands over the session manager among the services'
// application objects.
void register_sync_key_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
