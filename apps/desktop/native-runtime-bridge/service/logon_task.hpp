#pragma once

// The logon task that starts a persistent home's daemon when the user's session
// starts. On this host the task is the user unit "vornd.service" of the user's own
// service manager, enabled for default.target; its text is fixed byte for byte. A
// unit that is not exactly that text was changed by somebody else and is never
// overwritten or removed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_units.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::service {

using runtime::IoError;
using runtime::IoResult;

inline constexpr std::string_view kTaskSchedulerUnavailable = "Windows Task Scheduler unavailable";
inline constexpr std::string_view kInvalidTaskBinding = "invalid runtime task binding";
inline constexpr std::string_view kTaskFolderPrefix = "\\Vorn\\";
inline constexpr std::string_view kTaskName = "vornd";
inline constexpr std::string_view kTaskDescriptionPrefix = "vorn-runtime-autostart/v1 ";
inline constexpr std::string_view kPersistentStartFlag = "--vorn-internal=persistent-start-v1";
inline constexpr std::string_view kHomeFlag = "--home";

// What a logon task must express for one registration.
struct AutostartBinding {
  std::string install_id;
  std::string home;
  std::string daemon_path;
  std::string task_path;  // kTaskFolderPrefix + install id + "\vornd"
  bool host_provider = true;
};

// The checked task that one binding registers.
struct AutostartTask {
  std::string folder;       // kTaskFolderPrefix + install id
  std::string task_path;
  std::string description;  // the binding text: kTaskDescriptionPrefix + install id
  std::string user_sid;     // the user's decimal uid on this host
  std::string executable;   // the daemon path as UTF-8 text
  std::vector<std::string> arguments;  // the start flag, "--home", the home as UTF-8 text
};

// The Windows account form: 4 to 184 characters, "S-1-", then digits, "-" and "S".
[[nodiscard]] bool is_windows_sid_text(std::string_view text);
// This host's form: 1 to 10 decimal digits.
[[nodiscard]] bool is_uid_text(std::string_view text);

// The task of a binding for `user`; InvalidData "invalid runtime task binding" for
// a task path without a task name or a user text of the wrong form. The paths
// become text, each invalid UTF-8 sequence a U+FFFD; a path holding a control
// character is refused the same way: it would break the unit's line and add
// settings to it. The home is one argument, neither quoted nor escaped here.
[[nodiscard]] IoResult<AutostartTask> autostart_task_binding(const AutostartBinding& binding, std::string_view user);

// Whether the unit file's owner is the wanted task's user.
[[nodiscard]] bool task_user_matches(std::string_view user_id, std::string_view sid);

// ExecStart='s arguments: exactly the start flag, "--home" and the home, each
// quoted for systemd, joined by single spaces.
[[nodiscard]] IoResult<std::string> task_arguments_text(const std::vector<std::string>& arguments);

// The unit's whole text, ending in a line feed.
[[nodiscard]] IoResult<std::string> task_unit_text(const AutostartTask& wanted);

// The unit found is exactly the wanted task's: a regular file of the user with no drop-in
// folder, linked from default.target.wants (unless `link_optional`), holding the
// exact text. Anything else is "Windows Task Scheduler unavailable".
[[nodiscard]] IoResult<void> verify_registered_task(const platform::UserUnitFacts& task, const AutostartTask& wanted,
                                                    bool link_optional = false);

[[nodiscard]] IoResult<void> check_autostart_task(const AutostartTask& wanted);
[[nodiscard]] IoResult<void> set_autostart_task(const AutostartTask& wanted, bool disable);
// Points the task at the new task's daemon; only the executable may differ. A task
// that already names it is left untouched.
[[nodiscard]] IoResult<void> rebind_autostart_task(const AutostartTask& old_task, const AutostartTask& new_task);

// Builds both tasks for `user` before anything is registered, then rebinds.
[[nodiscard]] IoResult<void> apply_autostart_task(const AutostartBinding& old_binding,
                                                  const AutostartBinding& new_binding, std::string_view user);

// Writes the unit (a temporary renamed over it, then the enable link) and reads
// back what is registered now.
[[nodiscard]] IoResult<platform::UserUnitFacts> call_register_task(const std::string& folder, std::string_view name,
                                                                   std::string_view definition);

}  // namespace vorn::service
