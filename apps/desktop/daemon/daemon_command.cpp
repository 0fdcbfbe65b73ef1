/*
 * Puts together what a daemon child is started with: program, arguments, added variables and port.
 * The entries daemon_crash_env makes are meant as the last argument of daemon_command, which
 * appends them after its own two variables.
 */
#include "daemon/daemon_command.hpp"

#include <mutex>

#include "daemon/paths/pid_file.hpp"
#include "daemon/supervisor.hpp"
#include "platform/environment.hpp"
#include "settings/store.hpp"
#include "settings/text.hpp"

namespace vorn::desktop::daemon {
namespace {

#ifdef VORN_TEST_HOOKS
std::mutex dsn_mutex;
std::optional<std::string> dsn_override;
#endif

}  // namespace

std::string builtin_daemon_dsn() {
#ifdef VORN_TEST_HOOKS
  {
    const std::scoped_lock lock(dsn_mutex);
    // An override counts by being set, whatever its text.
    if (dsn_override) return *dsn_override;
  }
#endif
  return VORN_SENTRY_DSN_DAEMON;
}

#ifdef VORN_TEST_HOOKS
void set_daemon_dsn_for_tests(std::optional<std::string> dsn) {
  const std::scoped_lock lock(dsn_mutex);
  dsn_override = std::move(dsn);
}
#endif

EnvironmentEntries daemon_crash_env(std::string_view dsn, settings::SettingsStore* settings) {
  const std::string_view trimmed = text::trim_white_space(dsn);
  if (trimmed.empty()) return {};
  // Without a store, reports are off. The DSN is still passed along with "0", so the child gets
  // both variables or neither.
  const bool on = settings != nullptr && settings->snapshot().crash_reports;
  return {{"VORN_SENTRY_DSN_DAEMON", std::string(trimmed)}, {"VORN_CRASH_REPORTS", on ? "1" : "0"}};
}

StartResult<DaemonCommand> daemon_command(const std::filesystem::path& program, const std::filesystem::path& home,
                                          std::uint16_t port, std::string_view app_version,
                                          EnvironmentEntries crash_env) {
  // The parent folder becomes VORND_SIDECAR_RESOURCES below: "/opt/vorn/vornd" gives "/opt/vorn",
  // while a bare "vornd" has no folder to give and is refused.
  if (!program.has_parent_path()) return fail(StartError::other("runtime root unavailable"));
  DaemonCommand command;
  command.program = program;
  command.args = {"--home", home.string(), "--port", std::to_string(port), "--host", "127.0.0.1", "--quiet"};
  command.environment.emplace_back("VORND_SIDECAR_RESOURCES", program.parent_path().string());
  command.environment.emplace_back("VORN_APP_VERSION", std::string(app_version));
  for (auto& entry : crash_env) command.environment.push_back(std::move(entry));
  return command;
}

// The text is checked as UTF-8 before it is parsed, and a port that parse_port refuses falls back
// to the default instead of failing the start.
std::uint16_t daemon_port(const std::optional<std::string>& vornd_port) {
  if (!vornd_port || !text::is_valid_utf8(*vornd_port)) return kDefaultPort;
  return paths::parse_port(*vornd_port).value_or(kDefaultPort);
}

std::uint16_t daemon_port_from_environment() { return daemon_port(platform::environment_variable("VORND_PORT")); }

}  // namespace vorn::desktop::daemon
