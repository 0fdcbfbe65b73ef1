/*
 * Lists the commands with the place where each runs and the arguments it takes, and finds one by
 * name. At compile time the table is indexed by name length; find_command then compares a name
 * only with those of equal length. The table and the index are constants, so the pointers and
 * spans handed out stay valid for the whole run. A new command needs a row, a matching
 * kCommandCount and a name within the length bounds.
 */
#include "lib/commands_table.hpp"

#include <array>
#include <cstring>

namespace vorn::desktop {
namespace {

using K = ArgKind;
// A row's place agrees with the kind of body registered for it: settings_get is `here` and has a
// CallingThreadBody, data_dir_usage is `task` and has a TaskBody.
constexpr RunsOn here = RunsOn::calling_thread;
constexpr RunsOn task = RunsOn::task;

// The argument lists are named constants because the rows refer to them and do not own them. The
// outer two pairs of braces belong to std::array, the inner ones to each ArgSpec.
constexpr std::array<ArgSpec, 1> a_patch{{{"patch", K::json_value}}};
constexpr std::array<ArgSpec, 2> a_theme{{{"theme", K::text}, {"chrome", K::optional_json_value}}};
constexpr std::array<ArgSpec, 1> a_path{{{"path", K::text}}};
constexpr std::array<ArgSpec, 1> a_protocol{{{"protocol", K::optional_text}}};
constexpr std::array<ArgSpec, 1> a_enabled{{{"enabled", K::flag}}};
// The names are the keys the body asks for: change_data_dir reads "newDir" as text and "moveData"
// as a flag, so a rename has to be made in both places.
constexpr std::array<ArgSpec, 2> a_change_dir{{{"newDir", K::text}, {"moveData", K::flag}}};
constexpr std::array<ArgSpec, 1> a_req{{{"req", K::json_value}}};
constexpr std::array<ArgSpec, 3> a_signup{
    {{"email", K::text}, {"password", K::text}, {"turnstileToken", K::text}}};
constexpr std::array<ArgSpec, 1> a_locale{{{"locale", K::optional_text}}};
constexpr std::array<ArgSpec, 1> a_manage{{{"manageToken", K::optional_text}}};
constexpr std::array<ArgSpec, 2> a_remove_device{
    {{"deviceId", K::text}, {"manageToken", K::optional_text}}};
constexpr std::array<ArgSpec, 1> a_code{{{"code", K::text}}};
constexpr std::array<ArgSpec, 2> a_totp_disable{{{"password", K::text}, {"totp", K::text}}};
constexpr std::array<ArgSpec, 1> a_email{{{"email", K::text}}};
constexpr std::array<ArgSpec, 3> a_reset{
    {{"email", K::text}, {"code", K::text}, {"newPassword", K::text}}};
constexpr std::array<ArgSpec, 1> a_workspace{{{"workspaceId", K::text}}};
constexpr std::array<ArgSpec, 2> a_ownership{
    {{"token", K::text}, {"expectedWorkspaceId", K::text}}};
constexpr std::array<ArgSpec, 1> a_input{{{"input", K::json_value}}};
constexpr std::array<ArgSpec, 1> a_cursor{{{"cursor", K::optional_text}}};
// Shared by several api_keys commands and api_key_copy_once; another argument for one of them
// needs a list of its own.
constexpr std::array<ArgSpec, 1> a_id{{{"id", K::text}}};
constexpr std::array<ArgSpec, 2> a_rename{{{"id", K::text}, {"name", K::text}}};

// Lookup does not depend on the order of the rows. Names must be unique: of two equal names,
// find_command would return the earlier row and the later could not be reached.
constexpr std::array<CommandSpec, kCommandCount> kTable{{
    {"settings_get", here, {}},
    {"settings_set", here, a_patch},
    {"set_window_theme", here, a_theme},
    {"open_path", here, a_path},
    {"device_info", here, {}},
    {"telemetry_test_event", here, {}},
    {"reveal_api_token", here, {}},
    {"daemon_status", here, {}},
    {"daemon_connection", here, {}},
    {"events_subscribe", here, a_protocol},
    {"events_unsubscribe", here, {}},
    {"browser_auth_status", here, {}},
    {"browser_auth_cancel", here, {}},
    {"telemetry_status", here, {}},
    {"telemetry_set_enabled", here, a_enabled},
    {"update_install_signed", here, {}},
    {"update_reveal_signed", here, {}},
    {"data_dir_info", here, {}},
    {"data_dir_usage", task, {}},
    {"change_data_dir", task, a_change_dir},
    {"runtime_diagnostics", task, {}},
    {"daemon_restart", task, {}},
    {"api_request", task, a_req},
    {"api_token_rotate", task, {}},
    {"sync_keys_setup", task, {}},
    {"sync_keys_recover", task, {}},
    {"sync_keys_rotation_code", task, {}},
    {"sync_keys_lock", task, {}},
    {"browser_auth_begin", task, {}},
    {"cloud_logout", task, {}},
    {"session_state", task, {}},
    {"session_refresh", task, {}},
    {"session_handover", task, {}},
    {"cloud_me", task, {}},
    {"cloud_signup", task, a_signup},
    {"cloud_set_locale", task, a_locale},
    {"cloud_devices", task, a_manage},
    {"cloud_remove_device", task, a_remove_device},
    {"cloud_totp_setup", task, {}},
    {"cloud_totp_confirm", task, a_code},
    {"cloud_totp_disable", task, a_totp_disable},
    {"cloud_forgot_password", task, a_email},
    {"cloud_reset_password", task, a_reset},
    {"account_switch_workspace", task, a_workspace},
    {"team_accept_ownership", task, a_ownership},
    {"api_keys_create", task, a_input},
    {"api_keys_list", task, a_cursor},
    {"api_keys_show", task, a_id},
    {"api_keys_rename", task, a_rename},
    {"api_keys_revoke", task, a_id},
    {"api_keys_resume", task, a_id},
    {"api_keys_context", task, {}},
    {"api_keys_local", task, {}},
    {"api_key_copy_once", task, a_id},
    {"update_check_signed", task, {}},
    {"update_download_signed", task, {}},
    {"prepare_for_update", task, {}},
}};

// For each name length, the table indices of the names of that length; built once
// at compile time so a lookup compares only same-length names.
struct LengthIndex {
  // Row indices are stored as unsigned char, so the table can have at most 256 rows before they
  // wrap.
  std::array<std::array<unsigned char, kCommandCount>, kMaxCommandName + 1> slots{};
  // Says how many entries of a length's slots are filled. The rest are zero, which is also the
  // index of the first row, so they must not be read.
  std::array<unsigned char, kMaxCommandName + 1> counts{};
};

// Appends each row's index to the slots of its name's length. settings_get and settings_set both
// have 12 bytes, so slots[12] begins with 0, 1; set_window_theme has 16, so slots[16] begins with
// 2.
constexpr LengthIndex build_index() {
  LengthIndex index;
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const std::size_t n = kTable[i].name.size();
    index.slots[n][index.counts[n]++] = static_cast<unsigned char>(i);
  }
  return index;
}

// A name above the maximum would index past the arrays in build_index. Checking before kIndex is
// built gives a readable message, and also catches a kCommandCount larger than the number of rows,
// since the surplus rows have empty names.
constexpr bool names_fit_bounds() {
  for (const auto& c : kTable) {
    if (c.name.size() < kMinCommandName || c.name.size() > kMaxCommandName) return false;
  }
  return true;
}
static_assert(names_fit_bounds(), "command names are 8 to 24 bytes long");

constexpr LengthIndex kIndex = build_index();

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

// Returns the row whose name matches byte for byte, case included, or null for an unknown name.
const CommandSpec* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // This must come before counts[n] is read: the array ends at kMaxCommandName, and the name may
  // have any length.
  if (n < kMinCommandName || n > kMaxCommandName) return nullptr;
  for (unsigned char k = 0; k < kIndex.counts[n]; ++k) {
    const CommandSpec& c = kTable[kIndex.slots[n][k]];
    // Both names are n bytes long by the way the index is built, so the comparison stays inside
    // both and needs no terminating zero.
    if (std::memcmp(c.name.data(), name.data(), n) == 0) return &c;
  }
  return nullptr;
}

}  // namespace vorn::desktop
