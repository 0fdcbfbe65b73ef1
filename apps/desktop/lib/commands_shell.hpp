#pragma once

// The shell's own commands and what they need of the rest of the program. Each
// neighbour is reached through a small interface that its owner implements; a
// neighbour this build does not have yet is null, and the commands that need it
// answer the unavailable error object instead of pretending.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "daemon/paths/data_home.hpp"
#include "lib/commands_open_path.hpp"
#include "lib/diagnostics.hpp"
#include "lib/dispatch.hpp"

namespace vorn::desktop {

namespace settings {
class SettingsStore;
}
namespace daemon {
class Supervisor;
}
namespace api {
class ApiClient;
}
namespace telemetry {
class Telemetry;
}

using daemon::SupervisedHome;

// What the shell commands need of daemon supervision.
class DaemonControl {
 public:
  struct Ownership {
    bool tracks_child = false;  // a daemon process spawned by this app
    bool running = false;       // the status's state is "running"
    bool untrusted = false;     // the status's code is "daemon.untrusted"
  };

  virtual ~DaemonControl() = default;
  // The operation lock, serialising starts, restarts, re-attachment and folder
  // changes; released when the returned holder goes.
  virtual boost::asio::awaitable<std::shared_ptr<void>> lock_operations() = 0;
  // Read under "supervisor state".
  virtual Ownership ownership() = 0;
  // Stops the supervised daemon (graceful, then killed); the outcome is not needed.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Starts or adopts the daemon on the current data home; never fails: the status,
  // written as the daemon:status event carries it.
  virtual boost::asio::awaitable<JsonText> start() = 0;
  // daemon_restart: stop and start under the operation lock, then the session
  // re-sync; the resulting status, written as the daemon:status event carries it.
  virtual boost::asio::awaitable<JsonText> restart() = 0;
  virtual DaemonSummary summary() = 0;
};

// The event relay's part in a data-home switch: under the "Events identity barrier"
// it resets the stream, runs `switch_home`, then releases the barrier.
class EventsReset {
 public:
  virtual ~EventsReset() = default;
  virtual void reset_then(const std::function<void()>& switch_home) = 0;
};

// The pages' subscriptions to the event relay (events_subscribe and
// events_unsubscribe); each failure is the text the command is rejected with.
class EventSubscriptions {
 public:
  virtual ~EventSubscriptions() = default;
  [[nodiscard]] virtual Result<void, std::string> subscribe(const std::optional<std::string>& protocol) = 0;
  virtual void unsubscribe() = 0;
};

// The runtime install check of the install folder, the application version and the
// data home (blocking; run on the blocking pool).
using RuntimeInstallCheck = std::function<std::vector<RuntimeCheck>(
    const std::filesystem::path& install_folder, std::string_view version, const std::filesystem::path& data_home)>;

struct ShellServices {
  std::shared_ptr<SupervisedHome> home;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::shared_ptr<DaemonControl> daemon;  // null: daemon supervision not built
  std::shared_ptr<daemon::Supervisor> supervisor;  // null: not built yet
  std::shared_ptr<api::ApiClient> api;             // the daemon API client; null: not built yet
  std::shared_ptr<EventsReset> events;    // null: no event relay to reset
  std::shared_ptr<EventSubscriptions> subscriptions;  // null: no event relay
  RuntimeInstallCheck install_check;      // null: no checks yet
  Redactor redactor;                      // null: masking only
  ShellOpen opener;
  // The install folder; null: the running executable's folder.
  std::function<Result<std::filesystem::path, std::string>()> resource_folder;
  boost::asio::any_io_executor blocking;  // the blocking pool
  std::optional<fw::AppHandle> app;       // set once the application is built
};

// The resource folder (the install folder of the runtime checks and the
// diagnostics): the services' resolver when set, else the framework's (the running
// executable's folder), with a verbatim prefix stripped.
[[nodiscard]] Result<std::filesystem::path, std::string> resolve_resource_folder(const ShellServices& services);

// Registers the bodies of the shell's commands (settings, window theme, open_path,
// the data-folder commands and the diagnostics report).
void register_shell_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

// The DataDirInfo reply: path, source, platform_default, logs_path, in that order.
[[nodiscard]] JsonText data_dir_info_json(const daemon::DataHome& home);

// `change_data_dir` given its arguments.
boost::asio::awaitable<CommandResult> change_data_dir(std::shared_ptr<ShellServices> services,
                                                      std::string new_dir, bool move_data);

// The body of `set_window_theme` (the calling window, the saved theme).
CommandResult set_window_theme(const CommandArgs& args, const fw::AppHandle& app, fw::Window& window,
                               settings::SettingsStore& settings);

// The framework's command handler around a dispatcher over `bodies`.
fw::CommandHandler command_handler(CommandBodies bodies);

}  // namespace vorn::desktop
