#include "framework/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>

#include "framework/command_key.hpp"
#include "framework/core.hpp"
#include "framework/js_text.hpp"

namespace vorn::fw {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "INFO";
}

namespace detail {

namespace {

// SIGTERM and SIGINT stay caught until the process ends: their sources are never
// removed, because removing the last one gives a signal back its default action, and
// a second signal in the milliseconds of teardown would then end the process with
// status 143 instead of the loop's code. A source holds the application weakly, so
// once the application is gone a signal changes nothing.
int on_exit_signal(void* data) {
  if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) core->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

void release_signal_data(void* data) { delete static_cast<std::weak_ptr<Core>*>(data); }

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Takes, without waiting, every exit signal that arrived while they were held.
bool take_held_exit_signals() {
  const sigset_t set = exit_signals();
  const timespec no_wait{0, 0};
  bool taken = false;
  for (;;) {
    if (::sigtimedwait(&set, nullptr, &no_wait) > 0) {
      taken = true;
    } else if (errno != EINTR) {
      return taken;
    }
  }
}

// The loop's signal sources take SIGTERM and SIGINT over from the hold. A signal held
// until now is taken here and asks to exit at once; later ones reach the sources,
// through the main thread, which lets them through from now on. Threads started
// before keep them blocked; the ones started after (the runtime, GTK's and WebKit's)
// and every process the main thread starts (WebKit's) begin with them unblocked.
void take_over_exit_signals(const std::shared_ptr<Core>& core) {
  for (int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, &on_exit_signal, new std::weak_ptr<Core>(core),
                           &release_signal_data);
  }
  const bool held = take_held_exit_signals();
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (held) core->request_exit(std::nullopt);
}
}  // namespace

void Core::log(std::string_view target, LogLevel level, std::string_view message) const {
  if (config.log) {
    config.log(target, level, message);
    return;
  }
  std::cerr << level_name(level) << ' ' << target << ": " << message << '\n';
}

WindowState* Core::find_window(std::string_view label) {
  for (auto& w : windows) {
    if (w->window != nullptr && w->config.label == label) return w.get();
  }
  return nullptr;
}

void Core::dispatch(Invocation& invocation) {
  AppHandle app = handle();
  if (!is_plugin_key(invocation.command)) {
    const bool handled = config.commands && config.commands(app, invocation);
    if (!handled && invocation.reply.pending()) {
      std::move(invocation.reply).reject(json_quote("Command " + invocation.command + " not found"));
    }
    return;
  }
  // Framework commands run only as far as the window's capability grants them.
  if (!config.capability_check) {
    std::move(invocation.reply).reject(json_quote(invocation.command + " not allowed: no capability grants it"));
    return;
  }
  if (auto refusal = config.capability_check(invocation)) {
    std::move(invocation.reply).reject(std::move(*refusal));
    return;
  }
  const auto key = parse_plugin_key(invocation.command);
  if (!key) {
    std::move(invocation.reply).reject(json_quote("Command " + invocation.command + " not found"));
    return;
  }
  if (handle_builtin_plugin(*this, key->plugin, key->command, invocation)) return;
  for (auto& plugin : config.plugins) {
    if (plugin.name != key->plugin) continue;
    if (!plugin.handle) {
      std::move(invocation.reply).reject(json_quote(invocation.command + " is not available"));
      return;
    }
    plugin.handle(app, key->command, invocation);
    return;
  }
  std::move(invocation.reply).reject(json_quote("plugin " + std::string(key->plugin) + " not found"));
}

void Core::request_exit(std::optional<int> code) {
  if (exiting) return;
  AppHandle app = handle();
  ExitRequest request(code);
  if (config.run_events) {
    RunEvent event{RunEvent::Kind::exit_requested, &request};
    config.run_events(app, event);
  }
  if (request.prevented()) return;
  exiting = true;
  exit_code = code.value_or(0);
  restart_after_exit = code == kRestartExitCode;
  if (config.run_events) {
    RunEvent event{RunEvent::Kind::exit, nullptr};
    config.run_events(app, event);
  }
  if (loop_running) gtk_main_quit();
}

void Core::window_closed(WindowState& state) {
  forget_file_drops(state);
  state.window = nullptr;
  state.view = nullptr;
  state.listeners.clear();
  for (auto& w : windows) {
    if (w->window != nullptr) return;
  }
  request_exit(std::nullopt);
}

}  // namespace detail

// ---- AppHandle ----

SharedObjects& AppHandle::objects() const { return core_->objects; }

Result<void, std::string> AppHandle::emit(std::string_view event, std::string payload) const {
  if (!valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  std::vector<std::function<void(std::string_view)>> listeners;
  {
    std::lock_guard lock(core_->app_listeners_mutex);
    auto [begin, end] = core_->app_listeners.equal_range(event);
    for (auto it = begin; it != end; ++it) listeners.push_back(it->second);
  }
  // The pages' delivery is queued before the program's listeners run: an event
  // that a listener emits in answer must reach the pages after this one.
  auto shared = std::make_shared<const std::string>(std::move(payload));
  std::weak_ptr<detail::Core> weak = core_;
  core_->main_queue.post([weak, name = std::string(event), shared] {
    if (auto core = weak.lock()) core->deliver_event(name, *shared, std::nullopt);
  });
  for (auto& listener : listeners) listener(*shared);
  return {};
}

void AppHandle::listen(std::string event, std::function<void(std::string_view)> listener) const {
  std::lock_guard lock(core_->app_listeners_mutex);
  core_->app_listeners.emplace(std::move(event), std::move(listener));
}

void AppHandle::post_to_main(std::function<void()> work) const { core_->main_queue.post(std::move(work)); }

boost::asio::io_context& AppHandle::runtime() const { return core_->runtime->tasks(); }
boost::asio::thread_pool& AppHandle::blocking_pool() const { return core_->runtime->blocking(); }

void AppHandle::exit(int code) const {
  std::weak_ptr<detail::Core> weak = core_;
  core_->main_queue.post([weak, code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}

void AppHandle::restart() const { exit(kRestartExitCode); }

Window* AppHandle::window(std::string_view label) const {
  auto* state = core_->find_window(label);
  return state != nullptr ? &state->facade : nullptr;
}

const AppConfig& AppHandle::config() const { return core_->config; }

void AppHandle::log(std::string_view target, LogLevel level, std::string_view message) const {
  core_->log(target, level, message);
}

// ---- App ----

void hold_exit_signals() {
  const sigset_t set = detail::exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<App>, std::string> App::build(AppConfig config) {
  auto core = std::make_shared<detail::Core>();
  core->config = std::move(config);
  std::unique_ptr<App> app(new App(core));
  // A signal asks to exit like closing the last window does; one that came before
  // now leaves nothing more to build.
  detail::take_over_exit_signals(core);
  if (core->exiting) return app;

  // Window positions and the frame's theme variant need X11 (XWayland on a
  // Wayland desktop).
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  core->runtime = std::make_unique<Runtime>(core->config.task_threads, core->config.blocking_threads);

  if (auto made = detail::create_web_context(*core); !made) return std::unexpected(made.error());
  for (const auto& window : core->config.windows) {
    if (auto made = detail::create_window(*core, window); !made) return std::unexpected(made.error());
  }
  if (core->config.setup) {
    AppHandle handle(core);
    if (auto done = core->config.setup(handle); !done) return std::unexpected(done.error());
  }
  return app;
}

App::~App() {
  core_->exiting = true;  // closing the windows now must not raise exit requests
  for (auto& w : core_->windows) {
    if (w->window != nullptr) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  // Its threads are joined while the runtime is still reachable: a task ending now may
  // still ask for it. The shared objects go next, with the waits of its tasks they
  // hold, while the runtime exists; destroying it then drops the tasks it abandoned,
  // with the handles they hold.
  stop_tasks();
  core_->objects.clear();
  core_->runtime.reset();
  // Work still queued for the main thread (answers to a closed page) is dropped.
  core_->main_queue.discard();
  if (core_->json_context != nullptr) g_object_unref(core_->json_context);
  core_->json_context = nullptr;
}

void App::stop_tasks() {
  if (core_->runtime) core_->runtime->shutdown();
}

int App::run() {
  // An exit that went through before the loop (a signal during set-up) ends at once.
  if (!core_->exiting) {
    core_->loop_running = true;
    gtk_main();
    core_->loop_running = false;
  }
  const int code = core_->exit_code;
  if (!core_->restart_after_exit) return code;

  // Restart: release everything that holds the display and threads, then replace
  // this process image with a fresh start of the same program and arguments.
  std::vector<std::string> args = core_->config.argv;
  if (args.empty()) args.emplace_back("/proc/self/exe");
  core_->runtime->shutdown();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  core_->log("vorn_desktop_lib::framework", LogLevel::error,
             std::string("restart failed: ") + std::strerror(errno));
  return code;
}

}  // namespace vorn::fw
