#pragma once

// The team commands: the acceptance of a team ownership transfer.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "framework/app.hpp"
#include "lib/commands_answer.hpp"
#include "lib/dispatch.hpp"

namespace vorn::desktop {

struct ShellServices;

// `team_accept_ownership`: the token and the expected workspace checked, the save
// dialog for the new recovery file, then the acceptance under the session
// manager's `cycle_lock` (the dialog never runs under it). Answers
// {"cancelled":…[,"acceptance":{"workspace_id":…,"owner_user_id":…}]} or the
// command error object.
[[nodiscard]] boost::asio::awaitable<CommandResult> team_accept_ownership(fw::AppHandle app, CommandArgs args);

// Registers the team commands' bodies; they run once the application is built.
void register_team_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
