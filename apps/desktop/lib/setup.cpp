#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fstream>
#include <mutex>
#include <utility>

#include <vorn/version.hpp>

#include "account/daemon_workspace.hpp"
#include "api/api_client.hpp"
#include "cloud/account_service.hpp"
#include "context/app_config.hpp"
#include "context_menu/webkit_menu.hpp"
#include "daemon/adopted_runtime.hpp"
#include "daemon/paths/data_home.hpp"
#include "daemon/runtime_diagnostics.hpp"
#include "daemon/start.hpp"
#include "daemon/supervisor.hpp"
#include "device/secret_store.hpp"
#include "framework/paths.hpp"
#include "events/stream.hpp"
#include "lib/commands_shell.hpp"
#include "lib/commands_signin.hpp"
#include "lib/event_relay.hpp"
#include "lib/session_task.hpp"
#include "lib/startup.hpp"
#include "lib/supervised_daemon.hpp"
#include "log/log.hpp"
#include "native_transport/native_host.hpp"
#include "platform/known_folders.hpp"
#include "settings/location.hpp"
#include "session/session_manager.hpp"
#include "signin/migration.hpp"
#include "settings/store.hpp"
#include "telemetry/telemetry.hpp"
#include "window/main_window.hpp"
#include "window/policy.hpp"

#ifdef VORN_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/environment.hpp"
#include "signin/signin_state.hpp"
#endif

namespace vorn::desktop {
namespace {

// The environment the error reports name; the start line names it too.
constexpr std::string_view kEnvironment = "production";

fw::LogSink program_log_sink() {
  return [](std::string_view target, fw::LogLevel level, std::string_view message) {
    log::write(static_cast<log::Level>(level), target, message);
  };
}

// The resource folder of the framework's path resolver; test builds take
// VORN_TEST_RESOURCE_DIR in its place.
Result<std::filesystem::path, std::string> resource_folder() {
#ifdef VORN_TEST_HOOKS
  if (auto folder = platform::environment_variable("VORN_TEST_RESOURCE_DIR")) return std::filesystem::path(*folder);
#endif
  return std::filesystem::path(VORN_TRY(fw::resource_dir()));
}

#ifdef VORN_TEST_HOOKS
// Test builds with VORN_TEST_STATUS_EVENTS append every daemon:status payload to
// that file, one a line, through an application listener.
void record_status_events(const fw::AppHandle& app) {
  auto file = platform::environment_variable("VORN_TEST_STATUS_EVENTS");
  if (!file) return;
  auto out = std::make_shared<std::ofstream>(*file, std::ios::app);
  auto mutex = std::make_shared<std::mutex>();
  app.listen(std::string(daemon::kStatusEvent), [out, mutex](std::string_view payload) {
    const std::scoped_lock lock(*mutex);
    *out << payload << '\n' << std::flush;
  });
}
#endif

#ifdef VORN_TEST_HOOKS
// Test builds with VORN_TEST_SIGNIN_STATUSES (a FIFO the test holds open) read one
// word a line on the main loop: "hide" hides the main window, "finishing" and
// "signed_in" store that status for a new attempt. Each line is then appended to
// VORN_TEST_SIGNIN_DONE from the main queue, after what the listener posted there,
// with " shown" or " hidden" for the main window's visibility at that point.
struct TestSigninStatuses {
  fw::WeakAppHandle app;
  std::weak_ptr<signin::Signin> signin;
  std::string done;
  std::string pending;
};

void run_test_signin_line(const TestSigninStatuses& feed, const std::string& line) {
  const auto app = feed.app.lock();
  const auto state = feed.signin.lock();
  if (!app || !state) return;
  if (line == "hide") {
    fw::Window* main = app->window(context::kMainWindowLabel);
    if (main != nullptr) gtk_widget_hide(GTK_WIDGET(main->native_window()));
  } else if (line == "finishing" || line == "signed_in") {
    signin::SigninStatus status;
    status.status = line == "finishing" ? signin::SigninStatusKind::Finishing : signin::SigninStatusKind::SignedIn;
    state->set_status(state->begin_attempt(), std::move(status));
  }
  app->post_to_main([weak = feed.app, done = feed.done, line] {
    const auto handle = weak.lock();
    fw::Window* main = handle ? handle->window(context::kMainWindowLabel) : nullptr;
    const bool visible = main != nullptr && gtk_widget_get_visible(GTK_WIDGET(main->native_window()));
    std::ofstream(done, std::ios::app) << line << (visible ? " shown" : " hidden") << '\n' << std::flush;
  });
}

gboolean read_test_signin_lines(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& feed = *static_cast<TestSigninStatuses*>(data);
  char buffer[256];
  const ssize_t n = ::read(g_io_channel_unix_get_fd(channel), buffer, sizeof buffer);
  if (n <= 0) return n < 0 && errno == EAGAIN;
  feed.pending.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t end; (end = feed.pending.find('\n')) != std::string::npos;) {
    const std::string line = feed.pending.substr(0, end);
    feed.pending.erase(0, end + 1);
    run_test_signin_line(feed, line);
  }
  return TRUE;
}

void store_test_signin_statuses(const fw::AppHandle& app, const std::shared_ptr<signin::Signin>& state) {
  const auto fifo = platform::environment_variable("VORN_TEST_SIGNIN_STATUSES");
  const auto done = platform::environment_variable("VORN_TEST_SIGNIN_DONE");
  if (!fifo || !done) return;
  const int fd = ::open(fifo->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_channel_set_close_on_unref(channel, TRUE);
  // The watch owns the feed: it is deleted when the watch is removed.
  auto* feed = new TestSigninStatuses{fw::WeakAppHandle(app), state, *done, {}};
  g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                      read_test_signin_lines, feed,
                      [](gpointer data) { delete static_cast<TestSigninStatuses*>(data); });
  g_io_channel_unref(channel);
}
#endif

}  // namespace

std::optional<std::filesystem::path> device_store_folder() {
  if (auto home = daemon::vorn_home_override()) {
    // In the data home's own form, so both name one folder.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return daemon::canonical_data_home(std::filesystem::path(*home), ec ? std::nullopt : std::optional(cwd)) /
           "device";
  }
  if (auto folder = daemon::platform_data_home(daemon::data_home_inputs(std::nullopt))) {
    return *folder / "device";
  }
  return std::nullopt;
}

Result<void, std::string> setup_app(fw::AppHandle& app, const StartupFindings& findings,
                                    const std::shared_ptr<ShellServices>& services) {
  // 1. The context-menu filter on the main webview.
  fw::Window* main = app.window(context::kMainWindowLabel);
  if (main == nullptr || main->native_webview() == nullptr) {
    return fail(std::string("main webview not found"));
  }
  context_menu::install_context_menu_filter(main->native_webview(), program_log_sink());

  // 2-4. The start report.
  const std::string log_file =
      findings.log_folder ? (*findings.log_folder / "desktop.log").string() : std::string("<none>");
  log::info(kLibTarget, "Vorn desktop {} ({}) starting; log file {}", vorn::kVersion, kEnvironment, log_file);
  if (findings.log_problem) {
    log::warn(kLibTarget, "no log file; logging to stdout only: {}", *findings.log_problem);
  }
  if (findings.data_home_resolved && findings.data_folder_error) {
    log::warn(kLibTarget, "could not make the data folder private: {}", findings.data_folder_error->message());
  }

  // 5. The shared settings store, in the application's configuration folder.
  auto roaming = platform::roaming_app_data();
  if (!roaming) return fail(roaming.error());
  const auto settings_file = *roaming / app.config().identifier / settings::kSettingsFileName;
  std::shared_ptr<settings::SettingsStore> store = settings::SettingsStore::load(settings_file);
  log::info(kLibTarget, "settings file = {}", settings_file.string());
  app.manage(store);

  // 6-7. The data home, held where daemon supervision keeps it.
  const settings::AppSettings snapshot = store->snapshot();
  auto home = daemon::data_home(snapshot.data_dir);
  if (!home) return fail(home.error());
  auto supervised = std::make_shared<SupervisedHome>(*home);
  log::info(kLibTarget, "data folder = {} ({})", home->path.string(), daemon::source_name(home->source));

  // 8. The log stays where start-up opened it, even when the shared settings name
  // another data folder.
  if (findings.log_folder && *findings.log_folder != home->path / "logs") {
    log::warn(kLibTarget, "log folder {} differs from the data folder's logs/ (settings read from two places)",
              findings.log_folder->string());
  }

  // 9. Error reports, with the shared settings' choice and the data home.
  auto telemetry = app.state<telemetry::Telemetry>();
  if (!telemetry) {
    log::error(kLibTarget, "Telemetry is not registered");
    std::abort();
  }
  telemetry->init(snapshot.crash_reports, home->path);

  // 10. The supervised home and daemon supervision over it, which emits its status
  // through the application (held weakly: the application holds the supervisor),
  // then the daemon start task and the watcher. The browser sign-in is not part of
  // this program yet: its objects and tasks are not made, and its commands answer
  // "command.unavailable".
  app.manage(supervised);
  std::weak_ptr<ShellServices> weak_services = services;
  daemon::Supervisor::Parts parts;
  parts.home = supervised;
  parts.discovery = std::make_shared<daemon::RuntimeConnector>();
  const daemon::EventEmitter emit_to_webviews = [weak_services](std::string_view event, std::string payload)
      -> Result<void, std::string> {
    const auto held = weak_services.lock();
    if (!held || !held->app) return fail(std::string("the application is gone"));
    return held->app->emit(event, std::move(payload));
  };
  parts.emitter = emit_to_webviews;
  auto supervisor = std::make_shared<daemon::Supervisor>(std::move(parts));
  app.manage(supervisor);
  daemon::SupervisionApp supervision;
  supervision.objects = &app.objects();
  supervision.tasks = app.runtime().get_executor();
  supervision.blocking = app.blocking_pool().get_executor();
  supervision.resource_folder = resource_folder;
  supervision.version = app.config().version;
  bool start_daemon = true;
#ifdef VORN_TEST_HOOKS
  record_status_events(app);
  // Page and start-up tests that want no daemon set VORN_TEST_DAEMON_STOPPED: no
  // start, the status "stopped".
  if (platform::environment_variable("VORN_TEST_DAEMON_STOPPED")) {
    start_daemon = false;
    daemon::DaemonStatus stopped;
    stopped.state = daemon::DaemonState::stopped;
    supervisor->publish_status(std::move(stopped));
  }
#endif
  if (start_daemon) {
    boost::asio::co_spawn(app.runtime(), daemon::start_daemon_then_sync(supervision), boost::asio::detached);
  }
  boost::asio::co_spawn(app.runtime(), daemon::Supervisor::watch(supervision), boost::asio::detached);

  // The daemon API client, the event stream and the session manager, in this order,
  // the stream installed and reset by the session's transitions; then the native
  // host.
  auto api_client = std::make_shared<api::ApiClient>();
  app.manage(api_client);
  auto stream = std::make_shared<events::EventStream>();
  app.manage(stream);
  // 13. The device store, the session manager's home.
  const auto device_store = device_store_folder();
  const std::string account_service = cloud::builtin_account_service();
  log::info(kLibTarget, "device store = {}; cloud = {}",
            device_store ? device_store->string() : std::string("<none>"), account_service);
  // 14. The session manager from the device store's files, the daemon's device
  // files below the supervised data home, under each interface its users ask for.
  const auto sessions = session::SessionManager::create(
      device_store.value_or(std::filesystem::path()), std::make_shared<device::SystemPrivateFileOps>(),
      account_service, app.blocking_pool().get_executor(), home->path / "device");
  app.manage(sessions);
  app.manage<events::SessionManager>(sessions);
  app.manage<native_transport::SessionManager>(sessions);
  // The daemon follows a refresh that re-bound the session's workspace.
  if (auto installed = account::install_workspace_reconciler(app, *sessions); !installed) {
    return fail(std::move(installed).error());
  }
  events::StreamHost stream_host{&app.objects(), app.runtime().get_executor(), emit_to_webviews};
  if (auto wired = wire_event_stream(stream, *sessions, stream_host); !wired) return wired;
  auto relay = std::make_shared<ShellEventStream>(stream_host);
  app.manage(std::make_shared<native_transport::NativeHost>(native_transport::NativeHost::Parts{
      &app.objects(), app.blocking_pool().get_executor(), app.config().version}));
  // 15. The sign-in state, idle, over the application's environment, with its status
  // listener.
  [[maybe_unused]] const auto signin_state = setup_signin(app);
  // Beside it, the legacy journal migration's budget.
  app.manage(std::make_shared<signin::MigrationBudget>());
#ifdef VORN_TEST_HOOKS
  store_test_signin_statuses(app, signin_state);
#endif

  // The shell's commands reach these objects from now on.
  services->home = supervised;
  services->supervisor = supervisor;
  services->api = api_client;
  services->events = relay;
  services->subscriptions = relay;
  services->daemon = std::make_shared<SupervisedDaemon>(supervision);
  services->settings = store;
  services->telemetry = telemetry;
  services->install_check = daemon::run_runtime_checks;
  services->resource_folder = resource_folder;

  // 17. The session task's rounds: the supervision's re-sync after a start or
  // re-attachment and every "daemon:status" event run one, reaching the application
  // through a handle that does not keep it alive (the application holds both).
  const AppSource app_source = [weak = fw::WeakAppHandle(app)]() { return weak.lock(); };
  app.manage<daemon::SessionRefreshTask>(std::make_shared<SessionRoundRunner>(app_source));
  resync_on_daemon_status(app, app_source);

  // 18. The main window: icons for its scale, then the fit into its monitor's work area.
  if (fw::Window* window = app.window(context::kMainWindowLabel)) {
    window::apply_window_icons(app, *window);
    window::fit_window_to_work_area(app, *window,
                                    window::window_min_size(app.config().windows, context::kMainWindowLabel));
  }

  // 19. The periodic session task, once, detached, on a strand of its own: its wait
  // races a timer against the wake, whose completions must not run at once.
  boost::asio::co_spawn(boost::asio::make_strand(app.runtime()), session_ticker(fw::WeakAppHandle(app)),
                        boost::asio::detached);
  return {};
}

}  // namespace vorn::desktop
