/*
 * Turns an autostart binding into a systemd user unit and checks, writes, removes or retargets
 * that unit. A binding is validated into a task first; the unit is then located, read and compared
 * with text rebuilt from the task, and what a write leaves behind is read back and compared again.
 * Nothing is remembered between calls, so the unit on disk is the state. A platform failure and a
 * unit that differs give the same scheduler error.
 */
#include "service/logon_task.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/constants.hpp"
#include "records/forms.hpp"
#include "service/command_line.hpp"

namespace vorn::service {
namespace {

using runtime::ErrorKind;

constexpr bool kWindowsHost = platform::kRuntimeTarget == std::string_view("windows-x64");

IoError scheduler_unavailable() { return IoError(ErrorKind::Other, std::string(kTaskSchedulerUnavailable)); }
IoError invalid_task_binding() { return IoError(ErrorKind::InvalidData, std::string(kInvalidTaskBinding)); }

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be one number that fits 64 bits: "", "12a" and an overflowing value give
// nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The unit's file name: the task name after the last "\" of its path.
IoResult<std::string> task_unit_name(const AutostartTask& wanted) {
  const auto at = wanted.task_path.rfind('\\');
  // "\Vorn\<id>\vornd" gives "vornd.service". The folder part is dropped, so two installs of one
  // user meet at the same unit; the install id in the description makes the other one's text fail
  // verification.
  if (at == std::string::npos || at + 1 == wanted.task_path.size()) return std::unexpected(invalid_task_binding());
  return wanted.task_path.substr(at + 1) + ".service";
}

struct TaskLocation {
  std::string folder;
  std::string name;
};

IoResult<TaskLocation> locate(const AutostartTask& wanted) {
  std::string name = VORN_TRY(task_unit_name(wanted));
  auto folder = platform::user_unit_folder();
  if (!folder) return std::unexpected(scheduler_unavailable());
  return TaskLocation{std::move(*folder), std::move(name)};
}

IoResult<platform::UserUnitFacts> read_task(const TaskLocation& at) {
  auto facts = platform::read_user_unit(at.folder, at.name);
  if (!facts) return std::unexpected(scheduler_unavailable());
  return std::move(*facts);
}

}  // namespace

bool is_windows_sid_text(std::string_view text) {
  return text.size() >= 4 && text.size() <= 184 && text.starts_with("S-1-") &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == 'S'; });
}

bool is_uid_text(std::string_view text) { return !text.empty() && text.size() <= 10 && all_digits(text); }

IoResult<AutostartTask> autostart_task_binding(const AutostartBinding& binding, std::string_view user) {
  const std::string_view path = binding.task_path;
  const bool user_ok = kWindowsHost ? is_windows_sid_text(user) : is_uid_text(user);
  std::string executable = records::lossy_utf8(binding.daemon_path);
  std::string home = records::lossy_utf8(binding.home);
  // The control character test runs on the converted text, which is what later goes into the
  // unit's lines. A path of the bare prefix ends in a backslash and is refused by that test.
  if (path.size() <= 5 || !path.starts_with(kTaskFolderPrefix) || path.ends_with('\\') || !user_ok ||
      holds_control_character(executable) || holds_control_character(home)) {
    return std::unexpected(invalid_task_binding());
  }
  return AutostartTask{
      .folder = std::string(kTaskFolderPrefix) + binding.install_id,
      .task_path = binding.task_path,
      .description = std::string(kTaskDescriptionPrefix) + binding.install_id,
      .user_sid = std::string(user),
      .executable = std::move(executable),
      .arguments = {std::string(kPersistentStartFlag), std::string(kHomeFlag), std::move(home)},
  };
}

bool task_user_matches(std::string_view user_id, std::string_view sid) {
  // Compared as numbers, so "01000" matches "1000". Text that is not a number matches nothing, not
  // even itself.
  const auto a = decimal(user_id);
  const auto b = decimal(sid);
  return a && b && *a == *b;
}

IoResult<std::string> task_arguments_text(const std::vector<std::string>& arguments) {
  // The fixed shape keeps a task filled in elsewhere from adding arguments to the command line.
  // The flag in front is not empty, so the separator test below skips just the first argument.
  if (arguments.size() != 3 || arguments[0] != kPersistentStartFlag || arguments[1] != kHomeFlag) {
    return std::unexpected(scheduler_unavailable());
  }
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += quote_unit_argument(argument);
  }
  return text;
}

// Both the writer and the comparison use this text. Changing a byte of it makes units that are
// already registered fail verification, and then they can be neither disabled nor rebound.
IoResult<std::string> task_unit_text(const AutostartTask& wanted) {
  const std::string arguments = VORN_TRY(task_arguments_text(wanted.arguments));
  return "[Unit]\nDescription=" + wanted.description + "\n\n[Service]\nExecStart=" + quote_unit_argument(wanted.executable) +
         " " + arguments + "\n\n[Install]\nWantedBy=default.target\n";
}

IoResult<void> verify_registered_task(const platform::UserUnitFacts& task, const AutostartTask& wanted, bool link_optional) {
  // `link_optional` forgives a missing link, but not one that leads elsewhere.
  const bool linked = task.link == platform::EnableLink::ToUnit ||
                      (link_optional && task.link == platform::EnableLink::Absent);
  if (!task.present || !task.regular_file || !task_user_matches(std::to_string(task.owner), wanted.user_sid) ||
      task.has_drop_in || !linked) {
    return std::unexpected(scheduler_unavailable());
  }
  const std::string expected = VORN_TRY(task_unit_text(wanted));
  if (task.text != expected) return std::unexpected(scheduler_unavailable());
  return {};
}

IoResult<void> check_autostart_task(const AutostartTask& wanted) {
  const TaskLocation at = VORN_TRY(locate(wanted));
  const platform::UserUnitFacts task = VORN_TRY(read_task(at));
  return verify_registered_task(task, wanted);
}

IoResult<void> set_autostart_task(const AutostartTask& wanted, bool disable) {
  const TaskLocation at = VORN_TRY(locate(wanted));
  const platform::UserUnitFacts task = VORN_TRY(read_task(at));
  // The unit and its enable link are written one after the other, so what an
  // interrupted call of ours leaves (a unit without its link, a link without its
  // unit) is taken up again.
  if (disable) {
    // No unit counts as disabled already, so disabling twice succeeds.
    if (!task.present) return {};
    // Verified before removal: a unit with other text is an error and stays in place.
    VORN_TRY_VOID(verify_registered_task(task, wanted, true));
    if (!platform::remove_user_unit(at.folder, at.name)) return std::unexpected(scheduler_unavailable());
    return {};
  }
  if (task.present) {
    // A unit that is already ours is still written again below, which restores a missing enable
    // link.
    VORN_TRY_VOID(verify_registered_task(task, wanted, true));
  } else if (task.has_drop_in || task.link == platform::EnableLink::Other) {
    return std::unexpected(scheduler_unavailable());  // somebody else's configuration of that name
  }
  const std::string definition = VORN_TRY(task_unit_text(wanted));
  const platform::UserUnitFacts registered = VORN_TRY(call_register_task(at.folder, at.name, definition));
  // The link is no longer optional here: after a completed write it must be there.
  return verify_registered_task(registered, wanted);
}

IoResult<void> rebind_autostart_task(const AutostartTask& old_task, const AutostartTask& new_task) {
  if (old_task.task_path != new_task.task_path || old_task.user_sid != new_task.user_sid ||
      old_task.arguments != new_task.arguments) {
    return std::unexpected(scheduler_unavailable());
  }
  const TaskLocation at = VORN_TRY(locate(old_task));
  const platform::UserUnitFacts task = VORN_TRY(read_task(at));
  if (!task.present) return std::unexpected(scheduler_unavailable());
  // The new text is tried first, because after a completed rebind the old text is gone and a
  // repeated call would fail the check against it.
  if (verify_registered_task(task, new_task)) return {};
  // From here the unit must be exactly the old task's, enable link included; otherwise nothing is
  // written.
  VORN_TRY_VOID(verify_registered_task(task, old_task));
  const std::string definition = VORN_TRY(task_unit_text(new_task));
  const platform::UserUnitFacts registered = VORN_TRY(call_register_task(at.folder, at.name, definition));
  return verify_registered_task(registered, new_task);
}

IoResult<void> apply_autostart_task(const AutostartBinding& old_binding, const AutostartBinding& new_binding,
                                    std::string_view user) {
  const AutostartTask old_task = VORN_TRY(autostart_task_binding(old_binding, user));
  // A new binding that is malformed fails here with InvalidData, while the old unit is still
  // untouched.
  const AutostartTask new_task = VORN_TRY(autostart_task_binding(new_binding, user));
  return rebind_autostart_task(old_task, new_task);
}

IoResult<platform::UserUnitFacts> call_register_task(const std::string& folder, std::string_view name,
                                                     std::string_view definition) {
  // A successful write is not taken as proof: the unit is read again and must be present.
  // Comparing its text is left to the caller, which knows the wanted task.
  if (!platform::write_user_unit(folder, name, definition)) return std::unexpected(scheduler_unavailable());
  auto registered = platform::read_user_unit(folder, name);
  if (!registered || !registered->present) return std::unexpected(scheduler_unavailable());
  return std::move(*registered);
}

}  // namespace vorn::service
