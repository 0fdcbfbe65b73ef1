#pragma once

// The program's webview application framework over GTK 3 and WebKitGTK 4.1:
// windows made from the configuration, a webview per window, the program's own URI
// scheme serving assets from memory, named commands from the page with a
// single-use reply, events to every page, shared objects by type, run events,
// restart, and the plug-in hooks.
//
// Threads: the GTK main loop owns the main thread (the thread that calls
// App::build and App::run). Work reaches it through AppHandle::post_to_main, in
// order. Commands run where their handler puts them: on the main thread, on the
// task runtime, or on the blocking pool.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "framework/log.hpp"
#include "framework/reply.hpp"
#include "framework/shared_objects.hpp"
#include "framework/window.hpp"

namespace vorn::fw {

class AppHandle;

struct WindowConfig {
  std::string label;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool center = true;
  bool decorations = true;
  WindowTheme theme = WindowTheme::system;
  // The ground of the window and its webview until the page draws its first frame;
  // none keeps the toolkit's own (light under most desktop themes).
  std::optional<Rgb> background;
  std::string path = "/index.html";  // the start page under the program's scheme
  // Files dropped from other programs are taken by the host and reported to the
  // page as the drag events below, in place of the webview's own handling.
  bool drag_drop = true;
};

// The events of files dragged onto a window, delivered to that window's page:
// enter {paths, position}, over {position}, drop {paths, position}, leave null.
// Positions are {x, y} in physical pixels within the webview.
inline constexpr std::string_view kDragEnterEvent = "vorn://drag-enter";
inline constexpr std::string_view kDragOverEvent = "vorn://drag-over";
inline constexpr std::string_view kDragDropEvent = "vorn://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "vorn://drag-leave";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AssetResponse {
  int status = 200;
  Headers headers;  // "Content-Type" among them
  std::string body;
};

// Serves a request under the program's scheme; path is the URI's path with its
// query, as requested (not decoded). Called on the blocking pool, so it must be
// safe to call from several threads at once.
using AssetProvider = std::function<AssetResponse(std::string_view path)>;

// One call from a page. The arguments arrive as the page sent them: JSON text, or
// raw bytes with the call's headers.
struct Invocation {
  std::string command;
  std::string args_json;                 // "{}" when the page sent none
  std::optional<std::string> raw_body;   // set when the page sent bytes in place of arguments
  Headers headers;
  std::string window_label;
  std::string origin;                    // scheme://host of the calling page
  Reply reply;
};

// The program's commands. Called on the main thread. Returns false, leaving the
// reply untouched, for a command it does not know; the framework then answers
// "Command <name> not found".
using CommandHandler = std::function<bool(AppHandle& app, Invocation& invocation)>;

// Consulted for every "plugin:" command before its plug-in sees it: nullopt lets
// it through; a text refuses it and is the error JSON the page receives. Without
// a check every plug-in command is refused.
using CapabilityCheck = std::function<std::optional<std::string>(const Invocation& invocation)>;

// A plug-in: answers the commands "plugin:<name>|<command>" on the main thread,
// through invocation.reply, at once or later from a task. A plug-in without a
// handler is registered (the hook) and refuses its commands.
struct Plugin {
  std::string name;
  std::function<void(AppHandle& app, std::string_view command, Invocation& invocation)> handle;
};

// The exit-requested run event: the last window closed, a signal, or exit/restart
// asked by the program. prevent() keeps the program running.
class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  [[nodiscard]] std::optional<int> code() const { return code_; }
  void prevent() { prevented_ = true; }
  [[nodiscard]] bool prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind { exit_requested, exit };
  Kind kind;
  ExitRequest* request = nullptr;  // set for exit_requested
};

// Called on the main thread. In the exit event the task runtime still runs, so a
// handler may wait for work there (work that needs the main thread would wait forever).
using RunEventHandler = std::function<void(AppHandle& app, RunEvent& event)>;

struct WindowEvent {
  enum class Kind { resized, scale_factor_changed };
  Kind kind;
  PhysicalSize size;  // resized: the new inner size
  double scale = 1.0;  // scale_factor_changed: the new factor
};

using WindowEventHandler = std::function<void(AppHandle& app, Window& window, const WindowEvent& event)>;

// Runs once on the main thread after the windows exist and before the loop runs;
// an error fails the build.
using SetupStep = std::function<Result<void, std::string>(AppHandle& app)>;

// The webviews' hardware acceleration: the library's own policy, or none at all.
enum class Acceleration { library_default, never };

struct AppConfig {
  std::string name;        // the product name
  std::string version;     // the program's version text
  std::string identifier;  // the application identifier; names the webview's data folders
  std::string scheme = "vorn";
  std::vector<WindowConfig> windows;
  std::vector<RgbaImage> icons;
  Acceleration acceleration = Acceleration::library_default;
  AssetProvider assets;
  CommandHandler commands;
  CapabilityCheck capability_check;
  std::vector<Plugin> plugins;  // in registration order
  RunEventHandler run_events;
  WindowEventHandler window_events;
  SetupStep setup;
  LogSink log;
  std::vector<std::string> argv;  // for restart; the program's own arguments
  // Lets WebKit's WebDriver drive the webviews (the main one answers a session's
  // new-window request). Honoured only in test builds (VORN_TEST_HOOKS).
  bool automation = false;
  std::size_t task_threads = 2;
  std::size_t blocking_threads = 4;
};

// The code of an exit request that is a restart.
inline constexpr int kRestartExitCode = 2147483647;

namespace detail {
struct Core;
}

// A handle to the running application; cheap to copy and usable from any thread
// unless a member says otherwise.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  [[nodiscard]] SharedObjects& objects() const;
  template <class T>
  bool manage(std::shared_ptr<T> object) const { return objects().manage<T>(std::move(object)); }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const { return objects().get<T>(); }

  // Delivers the event to every page listener of that name in every webview, and
  // to the application's own listeners (called on the emitting thread). payload is
  // a JSON text. Refuses a name that is no valid event name; never waits for the
  // main thread.
  Result<void, std::string> emit(std::string_view event, std::string payload) const;
  // An application-level listener of the program's own events.
  void listen(std::string event, std::function<void(std::string_view payload)> listener) const;

  void post_to_main(std::function<void()> work) const;
  [[nodiscard]] boost::asio::io_context& runtime() const;
  [[nodiscard]] boost::asio::thread_pool& blocking_pool() const;

  // Raise an exit request with this code; unprevented, the loop ends with it.
  void exit(int code) const;
  // Raise an exit request with kRestartExitCode; unprevented, the program ends and
  // starts again with the same arguments.
  void restart() const;

  // Main thread only. Null when there is no such window (any more).
  [[nodiscard]] Window* window(std::string_view label) const;
  [[nodiscard]] const AppConfig& config() const;

  void log(std::string_view target, LogLevel level, std::string_view message) const;

 private:
  friend struct PluginAccess;
  friend class WeakAppHandle;
  std::shared_ptr<detail::Core> core_;
};

// An application handle that does not keep the application alive, for callbacks
// kept inside the application's own shared objects.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : core_(app.core_) {}
  // The handle while the application lives; none once it is gone.
  [[nodiscard]] std::optional<AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return AppHandle(std::move(core));
  }

 private:
  std::weak_ptr<detail::Core> core_;
};

// Holds (blocks) SIGTERM and SIGINT on the calling thread, and so on every thread it
// starts from now on. Call it first in the program, before any thread starts: until
// App::build takes them over a signal stays pending instead of ending the process,
// and a signal held since then asks to exit as soon as the build begins.
void hold_exit_signals();

class App {
 public:
  // Takes SIGTERM and SIGINT over (an exit request each); with one already held it
  // ends the build at once, with no window, runtime or set-up step, as an exit that
  // went through. Then initialises GTK, creates the windows and their webviews,
  // starts the runtime, and runs the set-up step. Main thread.
  static Result<std::unique_ptr<App>, std::string> build(AppConfig config);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Runs the event loop until the exit event; returns the exit code. After a
  // restart it starts the program again and returns only when that fails.
  int run();

  // Stops the runtime and joins its threads (the destructor does it too), so that
  // objects holding waits of its tasks can be let go of before the runtime goes.
  void stop_tasks();

  [[nodiscard]] AppHandle handle() const { return AppHandle(core_); }

 private:
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace vorn::fw
