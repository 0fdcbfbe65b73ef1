#pragma once

// Internal state of the framework shared by App, AppHandle and the GTK callbacks.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/listeners.hpp"
#include "framework/main_queue.hpp"
#include "framework/runtime.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _JSCContext JSCContext;

namespace vorn::fw::detail {

// A drag of files from another program over a window's webview.
struct DragState {
  bool entered = false;      // the drag is over the webview
  bool paths_known = false;  // the enter event went out with the paths
  bool dropping = false;     // dropped; waiting for the paths
  std::int64_t x = 0;        // the last position, physical pixels within the webview
  std::int64_t y = 0;
  unsigned leave_source = 0;  // the leave, held back in case a drop follows
};

struct WindowState {
  Core* core = nullptr;
  WindowConfig config;
  GtkWindow* window = nullptr;      // null once destroyed
  WebKitWebView* view = nullptr;
  GtkCssProvider* chrome_css = nullptr;
  ChromeColour caption;  // the chrome colours in force
  ChromeColour border;
  ListenerTable listeners;
  WindowTheme theme = WindowTheme::system;
  PhysicalSize last_size;
  int last_scale = 0;
  DragState drag;
  Window facade{this};
};

struct Core : std::enable_shared_from_this<Core> {
  AppConfig config;
  // Outlives the shared objects: waits their objects hold belong to its tasks.
  std::unique_ptr<Runtime> runtime;
  SharedObjects objects;
  MainQueue main_queue;
  std::vector<std::unique_ptr<WindowState>> windows;  // main thread
  WebKitWebContext* web_context = nullptr;
  // Main thread: reads the arguments of the framework's own plug-ins. It is the
  // context WebKit delivers page messages in (a JavaScript context made by the
  // program itself before the first webview keeps pages from loading).
  JSCContext* json_context = nullptr;

  std::mutex app_listeners_mutex;
  std::multimap<std::string, std::function<void(std::string_view)>, std::less<>> app_listeners;

  bool loop_running = false;
  bool exiting = false;
  bool restart_after_exit = false;
  int exit_code = 0;

  void log(std::string_view target, LogLevel level, std::string_view message) const;
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Main thread.
  void dispatch(Invocation& invocation);
  void request_exit(std::optional<int> code);
  void deliver_event(std::string_view event, const std::string& payload, const std::optional<std::string>& label);
  void window_closed(WindowState& state);
  WindowState* find_window(std::string_view label);
};

// Window and webview creation (webview.cpp), run on the main thread by App::build.
Result<void, std::string> create_web_context(Core& core);
Result<void, std::string> create_window(Core& core, const WindowConfig& config);

// Files dropped from other programs (drag_drop.cpp): taken from the webview and
// reported to the page; forget before the window's state goes.
void take_file_drops(WindowState& state);
void forget_file_drops(WindowState& state);

// The built-in plug-ins "event" and "app", and the argument reader they share.
bool handle_builtin_plugin(Core& core, std::string_view plugin, std::string_view command, Invocation& invocation);

std::string_view bridge_script();
// The origin (scheme://host) of a page address; empty when it has none.
std::string origin_of(std::string_view uri);

}  // namespace vorn::fw::detail
