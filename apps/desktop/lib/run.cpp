#include "lib/run.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <vorn/version.hpp>

#include "context/app_context.hpp"
#include "context/asset_serving.hpp"
#include "context/asset_store.hpp"
#include "context/capability.hpp"
#include "daemon/paths/data_home.hpp"
#include "framework/js_text.hpp"
#include "framework/plugins.hpp"
#include "lib/commands_api.hpp"
#include "lib/commands_shell.hpp"
#include "lib/commands_signin.hpp"
#include "lib/commands_session.hpp"
#include "lib/commands_account.hpp"
#include "lib/commands_account_security.hpp"
#include "lib/commands_team.hpp"
#include "lib/commands_sync_keys.hpp"
#include "lib/dispatch.hpp"
#include "lib/event_relay.hpp"
#include "lib/exit_gate.hpp"
#include "lib/supervised_daemon.hpp"
#include "lib/startup.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell_open.hpp"
#include "platform/thread.hpp"
#include "protection/identities.hpp"
#include "settings/location.hpp"
#include "settings/store.hpp"
#include "telemetry/telemetry.hpp"
#include "update_security/update_security.hpp"
#include "window/acceleration.hpp"
#include "window/main_window.hpp"

namespace vorn::desktop {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view what) {
  log::error(kLibTarget, "{}", what);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(101);
}

fw::WindowTheme to_fw_theme(std::optional<context::WindowTheme> theme) {
  if (!theme) return fw::WindowTheme::system;
  return *theme == context::WindowTheme::dark ? fw::WindowTheme::dark : fw::WindowTheme::light;
}

fw::WindowConfig to_fw_window(const context::WindowSettings& w) {
  fw::WindowConfig out;
  out.label = w.label;
  out.title = w.title;
  out.width = w.size.width;
  out.height = w.size.height;
  if (w.min_size) {
    out.min_width = w.min_size->width;
    out.min_height = w.min_size->height;
  }
  out.resizable = w.resizable;
  out.center = w.center;
  out.decorations = w.decorations;
  out.theme = to_fw_theme(w.theme);
  out.background = window::theme_background(out.theme);
  out.path = "/" + w.url;
  out.drag_drop = w.drag_drop_enabled;
  return out;
}

fw::LogLevel to_fw_level(LogLevel level) { return static_cast<fw::LogLevel>(level); }

#ifdef VORN_TEST_HOOKS
// A daemon stop that takes VORN_TEST_DAEMON_STOP_MS milliseconds on the blocking
// pool before the real one runs, as a daemon slow to shut down makes it: exit tests
// see the program's own lifetime while a stop is still under way.
class SlowDaemonStop final : public DaemonStopper {
 public:
  SlowDaemonStop(std::shared_ptr<DaemonStopper> inner, boost::asio::any_io_executor pool,
                 std::chrono::milliseconds delay)
      : inner_(std::move(inner)), pool_(std::move(pool)), delay_(delay) {}
  void stop_for_exit(std::function<void(StopOutcome)> done) override {
    boost::asio::post(pool_, [inner = inner_, delay = delay_, cut = cut_, done = std::move(done)]() mutable {
      {
        std::unique_lock lock(cut->mutex);
        cut->changed.wait_for(lock, delay, [&] { return cut->short_now; });
      }
      inner->stop_for_exit(std::move(done));
    });
  }
  void kill_tracked_child() override { inner_->kill_tracked_child(); }
  void abandon_starts() override { inner_->abandon_starts(); }
  void cut_short_stop() override {
    {
      const std::scoped_lock lock(cut_->mutex);
      cut_->short_now = true;
    }
    cut_->changed.notify_all();
    inner_->cut_short_stop();
  }

 private:
  struct Cut {
    std::mutex mutex;
    std::condition_variable changed;
    bool short_now = false;
  };
  std::shared_ptr<DaemonStopper> inner_;
  boost::asio::any_io_executor pool_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<Cut> cut_ = std::make_shared<Cut>();
};

std::shared_ptr<DaemonStopper> exit_stopper(const fw::AppHandle& app, std::shared_ptr<DaemonStopper> daemon) {
  const auto delay = platform::environment_variable("VORN_TEST_DAEMON_STOP_MS");
  if (!delay) return daemon;
  return std::make_shared<SlowDaemonStop>(std::move(daemon), app.blocking_pool().get_executor(),
                                          std::chrono::milliseconds(std::strtoll(delay->c_str(), nullptr, 10)));
}
#else
std::shared_ptr<DaemonStopper> exit_stopper(const fw::AppHandle&, std::shared_ptr<DaemonStopper> daemon) {
  return daemon;
}
#endif

// The run-event handler's ports onto this program's framework and objects.
ExitPorts exit_ports(const fw::AppHandle& app, std::shared_ptr<EventRelayStopper> relay,
                     std::shared_ptr<DaemonStopper> daemon) {
  ExitPorts ports;
  ports.relay = std::move(relay);
  ports.daemon = exit_stopper(app, std::move(daemon));
  ports.spawn = [app](std::function<void()> task) { boost::asio::post(app.runtime(), std::move(task)); };
  ports.exit_app = [app](int code) -> Result<void> {
    app.exit(code);
    return {};
  };
  ports.end_process = [](int code) { std::exit(code); };
  ports.log = [](std::string_view target, LogLevel level, std::string_view message) {
    log::write(static_cast<log::Level>(to_fw_level(level)), target, message);
  };
  ports.log_last = [](std::string_view target, std::string_view message) {
    log::write_last(log::Level::Info, target, message);
  };
  return ports;
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread starts (threads inherit it): a SIGTERM or SIGINT from here on
  // waits for the framework, which takes both over as the build begins. The program's
  // entry has held them already, before the libraries' own threads start.
  fw::hold_exit_signals();

  // 1. New objects private to the user when running as root; failures change nothing.
  (void)protection::set_process_default_owner();

  // 2. The settings folder; error reports keep it.
  auto settings_file = settings::settings_path(context::config_document());
  if (!settings_file) {
    fatal("error while building the Vorn desktop app: " + settings_file.error());
  }
  auto telemetry = std::make_shared<telemetry::Telemetry>(settings_file->parent_path());

  // 3. Start-up's own settings store; the shared one is made by the set-up step.
  auto startup_store = settings::SettingsStore::load(*settings_file);

  // 4. The application context, built on a thread with a large stack.
  auto app_context = std::make_shared<context::AppContext>();
  Result<void> built;
  auto thread = platform::run_on_thread_with_stack(kContextStack, "vorn-context", [&] {
    built = context::build_app_context(*app_context, context::embedded_asset_store());
  });
  if (!thread) {
    fatal("unable to create thread with 8MiB stack: " + thread.error().message());
  }
  if (!built) {
    std::fprintf(stderr, "failed to create the application context: %s\n", built.error().message.c_str());
    std::exit(101);
  }

  // 5. The saved theme, for every configured window.
  for (auto& window : app_context->config.windows) {
    window.theme = context::window_theme_for_setting(settings::theme_name(startup_store->snapshot().theme));
  }

  // 6. Error reports early, when the user allows them.
  if (startup_store->snapshot().crash_reports) telemetry->init(true, std::nullopt);

  // 7. The data home; without one there is no log file for this run.
  StartupFindings findings;
  std::optional<std::filesystem::path> log_candidate;
  if (auto home = daemon::data_home(startup_store->snapshot().data_dir)) {
    findings.data_home_resolved = true;
    if (auto made = daemon::create_data_home(home->path); !made) findings.data_folder_error = made.error();
    log_candidate = home->path / "logs";
  }

  // 8-9. The log folder and the logger.
  const log::StartupLog startup_log = log::set_up_logging(log_candidate);
  findings.log_folder = startup_log.log_folder;
  findings.log_problem = startup_log.log_problem;

  fw::AppConfig config;
  {
    const auto acceleration = window::choose_acceleration(window::read_acceleration_facts());
    log::info(window::kLogTarget, "{}", acceleration.message);
    config.acceleration = acceleration.policy;
  }
  config.name = app_context->config.product_name;
  config.version = vorn::kVersion;
  config.identifier = app_context->config.identifier;
  config.scheme = std::string(context::kAssetScheme);
  for (const auto& window : app_context->config.windows) config.windows.push_back(to_fw_window(window));
  for (const auto& icon : context::app_icon_images()) {
    config.icons.push_back(fw::RgbaImage{static_cast<int>(icon.width), static_cast<int>(icon.height),
                                         {icon.rgba.begin(), icon.rgba.end()}});
  }
  config.assets = [app_context](std::string_view path) {
    context::AssetResponse served = context::serve_asset(*app_context->assets, app_context->config.csp, path);
    return fw::AssetResponse{served.status, std::move(served.headers),
                             std::string(served.body.begin(), served.body.end())};
  };
  config.log = [](std::string_view target, fw::LogLevel level, std::string_view message) {
    log::write(static_cast<log::Level>(level), target, message);
  };
  for (int i = 0; i < argc; ++i) config.argv.emplace_back(argv[i]);
#ifdef VORN_TEST_HOOKS
  // End-to-end tests drive the real window through WebKit's WebDriver.
  for (const auto& arg : config.argv) config.automation = config.automation || arg == "--automation";
#endif

  // 10. Plug-ins, in this order.
  config.plugins = {fw::plugins::logging(), fw::plugins::shell(),   fw::plugins::dialog(),
                    fw::plugins::file_system(), fw::plugins::process(), fw::plugins::updater()};
  config.capability_check = [](const fw::Invocation& call) -> std::optional<std::string> {
    if (context::capability_allows(call.window_label, call.origin, call.command)) return std::nullopt;
    return fw::json_quote(call.command + " not allowed");
  };

  // 11. Every front-end invocation goes through the dispatcher.
  auto services = std::make_shared<ShellServices>();
  services->opener = [](const std::string& target) { return platform::shell_open(target); };
  CommandBodies bodies;
  register_shell_commands(bodies, services);
  register_daemon_commands(bodies, services);
  register_session_commands(bodies, services);
  register_sync_key_commands(bodies, services);
  register_api_commands(bodies, services);
  register_event_commands(bodies, services);
  register_signin_commands(bodies, services);
  register_team_commands(bodies, services);
  register_account_commands(bodies, services);
  register_account_security_commands(bodies, services);
  config.commands = command_handler(std::move(bodies));

  // 13. Window events of every window.
  config.window_events = &window::on_window_event;

  // 12, 14. The start-up objects first, then the set-up step.
  auto gate = std::make_shared<ExitGate>();
  auto exit_handler = std::make_shared<std::shared_ptr<ExitHandler>>();
  config.setup = [=](fw::AppHandle& app) -> Result<void, std::string> {
    app.manage(telemetry);
    app.manage(gate);
    app.manage(std::make_shared<update_security::UpdateSecurity>());
    services->blocking = app.blocking_pool().get_executor();
    services->app = app;
    auto made = setup_app(app, findings, services);
    // The event relay and then the daemon supervision the set-up step built are
    // stopped on the way out.
    std::shared_ptr<EventRelayStopper> relay = std::dynamic_pointer_cast<ShellEventStream>(services->subscriptions);
    std::shared_ptr<DaemonStopper> daemon;
    if (auto supervised = std::dynamic_pointer_cast<SupervisedDaemon>(services->daemon)) daemon = supervised;
    *exit_handler = ExitHandler::create(gate, exit_ports(app, std::move(relay), std::move(daemon)));
    return made;
  };

  // 16. Ordered exit. Before the set-up step (a signal held since the start) there
  // is nothing to stop; the exit still ends the log.
  config.run_events = [exit_handler](fw::AppHandle&, fw::RunEvent& event) {
    if (!*exit_handler) {
      if (event.kind == fw::RunEvent::Kind::exit) log::write_last(log::Level::Info, kLibTarget, kExitingLine);
      return;
    }
    if (event.kind == fw::RunEvent::Kind::exit_requested) {
      if ((*exit_handler)->on_exit_requested(event.request->code()) == ExitRequestAction::hold) {
        event.request->prevent();
      }
    } else if (event.kind == fw::RunEvent::Kind::exit) {
      (*exit_handler)->on_exit();
    }
  };

  // 15. Build: windows, plug-ins, then the set-up step.
  auto app = fw::App::build(std::move(config));
  if (!app) {
    fatal("error while building the Vorn desktop app: " + app.error());
  }
  const int code = (*app)->run();
  // The exit handler and the commands hold handles of the application, which holds
  // them: let go of those handles so the application can be released. An exit task
  // still running keeps its own share of the handler.
  exit_handler->reset();
  services->app.reset();
  // The services hold objects whose waits belong to the runtime's tasks: they go
  // once no task runs, before the runtime does.
  (*app)->stop_tasks();
  *services = ShellServices{};
  return code;
}

}  // namespace vorn::desktop
