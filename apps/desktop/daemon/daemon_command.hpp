#pragma once

// The command that starts a daemon child: its program, arguments and the variables
// added to this program's own environment, and the port rule of the daemon origin.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/start_error.hpp"

namespace vorn::desktop::settings {
class SettingsStore;
}

namespace vorn::desktop::daemon {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

struct DaemonCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  EnvironmentEntries environment;  // set over this program's environment

  friend bool operator==(const DaemonCommand&, const DaemonCommand&) = default;
};

// The daemon's error-report DSN built into this program (empty by default).
[[nodiscard]] std::string builtin_daemon_dsn();

#ifdef VORN_TEST_HOOKS
// Replaces the built-in DSN (none: the built one again).
void set_daemon_dsn_for_tests(std::optional<std::string> dsn);
#endif

// VORN_SENTRY_DSN_DAEMON and VORN_CRASH_REPORTS ("1" when the store's crash_reports
// setting is on, "0" otherwise or without a store); nothing when the DSN trims to
// nothing.
[[nodiscard]] EnvironmentEntries daemon_crash_env(std::string_view dsn, settings::SettingsStore* settings);

// "--home HOME --port PORT --host 127.0.0.1 --quiet" and the environment above plus
// VORND_SIDECAR_RESOURCES (the program's folder) and VORN_APP_VERSION; a program
// without a parent folder is "runtime root unavailable".
[[nodiscard]] StartResult<DaemonCommand> daemon_command(const std::filesystem::path& program,
                                                        const std::filesystem::path& home, std::uint16_t port,
                                                        std::string_view app_version, EnvironmentEntries crash_env);

// The port of a fresh daemon origin: VORND_PORT when it holds a valid port, else
// 27100. A value that is absent or not valid text counts as absent.
[[nodiscard]] std::uint16_t daemon_port(const std::optional<std::string>& vornd_port);
[[nodiscard]] std::uint16_t daemon_port_from_environment();

}  // namespace vorn::desktop::daemon
