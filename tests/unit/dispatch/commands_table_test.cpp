/*
 * Pins the command table to two hand-written lists: the names the front end calls and the subset
 * that runs on the calling thread. The tests compare the table with the first list, derive each
 * command's expected thread from the second, and look names up through find_command. Adding,
 * renaming or moving a command therefore means changing the table and these lists together.
 */
#include "lib/commands_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorn::desktop {
namespace {

// The front end's full command list, as the page names the commands.
const std::vector<std::string> kFrontEndCommands = {
    "settings_get", "settings_set", "set_window_theme", "open_path", "data_dir_info",
    "data_dir_usage", "change_data_dir", "runtime_diagnostics", "device_info",
    "daemon_status", "daemon_connection", "daemon_restart", "api_request",
    "api_token_rotate", "events_subscribe", "events_unsubscribe", "sync_keys_setup",
    "sync_keys_recover", "sync_keys_rotation_code", "sync_keys_lock", "browser_auth_begin",
    "browser_auth_status", "browser_auth_cancel", "cloud_logout", "session_state",
    "session_refresh", "session_handover", "reveal_api_token", "cloud_me", "cloud_signup",
    "cloud_set_locale", "cloud_devices", "cloud_remove_device", "cloud_totp_setup",
    "cloud_totp_confirm", "cloud_totp_disable", "cloud_forgot_password",
    "cloud_reset_password", "account_switch_workspace", "team_accept_ownership",
    "api_keys_create", "api_keys_list", "api_keys_show", "api_keys_rename",
    "api_keys_revoke", "api_keys_resume", "api_keys_context", "api_keys_local",
    "api_key_copy_once", "update_check_signed", "update_download_signed",
    "update_install_signed", "update_reveal_signed", "prepare_for_update",
    "telemetry_status", "telemetry_set_enabled", "telemetry_test_event"};

// These 18 of the 57 commands run on the calling thread; the other 39 must be tasks.
const std::set<std::string> kOnCallingThread = {
    "settings_get", "settings_set", "set_window_theme", "open_path", "device_info",
    "telemetry_test_event", "reveal_api_token", "daemon_status", "daemon_connection",
    "events_subscribe", "events_unsubscribe", "browser_auth_status", "browser_auth_cancel",
    "telemetry_status", "telemetry_set_enabled", "update_install_signed",
    "update_reveal_signed", "data_dir_info"};

// The set drops duplicates, so a repeated name leaves it smaller than kCommandCount even when the
// table's own size is right. Comparing sets catches missing and surplus names but ignores their
// order.
TEST(CommandTable, holds_exactly_the_front_end_commands) {
  std::set<std::string> table;
  for (const auto& c : command_table()) table.emplace(c.name);
  EXPECT_EQ(command_table().size(), kCommandCount);
  EXPECT_EQ(table.size(), kCommandCount) << "a name appears twice";
  EXPECT_EQ(table, std::set<std::string>(kFrontEndCommands.begin(), kFrontEndCommands.end()));
}

TEST(CommandTable, runs_eighteen_commands_on_the_calling_thread_and_the_rest_as_tasks) {
  // Walks the table, so a command that is not in kOnCallingThread is expected to be a task.
  for (const auto& c : command_table()) {
    const bool here = kOnCallingThread.contains(std::string(c.name));
    EXPECT_EQ(c.runs_on, here ? RunsOn::calling_thread : RunsOn::task) << c.name;
  }
}

TEST(CommandTable, finds_every_name_and_only_exact_names) {
  for (const auto& name : kFrontEndCommands) {
    const CommandSpec* found = find_command(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name, name);
  }
  // Near misses of real names: changed case, a hyphen or trailing space, a shared prefix, and one
  // letter too few or too many. A lookup that folds case or compares only prefixes would fail
  // here.
  for (const char* unknown : {"cloud_mE", "Cloud_me", "cloud-me", "cloud_me ", "settings",
                              "open_pat", "cloud_m", "account_switch_workspaces", "", "\0loud_me"}) {
    EXPECT_EQ(find_command(unknown), nullptr) << unknown;
  }
}

}  // namespace
}  // namespace vorn::desktop
