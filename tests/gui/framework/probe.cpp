// A small program on the framework for the GUI tests: it serves a test page from
// the program's scheme, answers a few commands, and prints what happens on
// standard output, one line each, for the test to read.

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "probe_page.hpp"

namespace {

using namespace vorn::fw;

std::mutex out_mutex;
// The lock keeps lines whole when callers are on different threads. std::endl flushes, which
// matters because output to a pipe is buffered and the test waits for each line as it happens.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

struct Options {
  std::string screenshot;
  bool prevent_first_exit = false;
  bool close_after_report = false;
  bool restart_once = false;
  bool no_capability_check = false;
  bool automation = false;
  bool signal_before_build = false;
};

// Prints the path as requested and then cuts the query, so "/index.html?x=1" is logged in full but
// looked up as "/index.html". "/" gives the same page, and a path outside the table gets a 404.
AssetResponse serve(std::string_view path) {
  say("SERVE " + std::string(path));
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  // std::less<> lets the map be searched with a string_view without building a string for it.
  static const std::map<std::string, std::pair<std::string_view, std::string_view>, std::less<>> files = {
      {"/index.html", {test::kIndexHtml, "text/html; charset=utf-8"}},
      {"/style.css", {test::kStyleCss, "text/css"}},
      {"/assets/app.js", {test::kAppJs, "text/javascript"}},
  };
  auto it = files.find(path == "/" ? std::string_view("/index.html") : path);
  if (it == files.end()) return AssetResponse{404, {{"Content-Type", "text/plain"}}, "missing"};
  AssetResponse response{200, {{"Content-Type", std::string(it->second.second)}}, std::string(it->second.first)};
  // Only the page itself carries the policy. It admits scripts from the page's own origin and no
  // inline ones, which is why the script is a separate file.
  if (it->first == "/index.html") {
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
  }
  return response;
}

// Saves a picture of the page as shown, then runs then().
void take_screenshot(AppHandle app, const std::string& path, std::function<void()> then) {
  Window* window = app.window("main");
  // then() has to run on every way out, because READY is printed from it and the tests wait for
  // that line.
  if (window == nullptr || path.empty()) {
    say("SCREENSHOT skipped");
    then();
    return;
  }
  // Carries the file name and the continuation across the asynchronous call. The C callback cannot
  // capture, so it gets this through its data pointer, and its unique_ptr frees it on return.
  struct Shot {
    std::string file;
    std::function<void()> then;
  };
  webkit_web_view_get_snapshot(
      window->native_webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (surface == nullptr) {
          say(std::string("SCREENSHOT failed ") + (error != nullptr ? error->message : "?"));
          g_clear_error(&error);
        } else {
          const auto status = cairo_surface_write_to_png(surface, shot->file.c_str());
          cairo_surface_destroy(surface);
          say(status == CAIRO_STATUS_SUCCESS ? "SCREENSHOT ok" : "SCREENSHOT failed write");
        }
        // Also reached after a failed snapshot, so a bad picture shows up as a SCREENSHOT line and
        // not as a test that hangs.
        shot->then();
      },
      new Shot{path, std::move(then)});
}

// Returns true when the command is taken, even if its answer comes later or not at all. False
// leaves it to the framework, which the page sees as "Command no_such_command not found".
// Answering consumes the reply, hence the std::move before each resolve or reject.
bool commands(AppHandle& app, Invocation& call, const Options& options) {
  if (call.command == "echo") {
    std::move(call.reply).resolve(call.args_json);
    return true;
  }
  if (call.command == "echo_task") {
    // The task runs after this function has returned, so it owns a copy of the arguments and the
    // moved reply. The lambda is mutable because answering moves the reply out again.
    boost::asio::post(app.runtime(), [args = call.args_json, reply = std::move(call.reply)]() mutable {
      std::move(reply).resolve(args);
    });
    return true;
  }
  // Taken but left unanswered: the page's promise is rejected with "the command ended without an
  // answer".
  if (call.command == "drop_reply") return true;
  if (call.command == "drag_seen") {
    say("DRAG " + call.args_json);
    std::move(call.reply).resolve("null");
    return true;
  }  // the Reply answers by itself when dropped
  if (call.command == "raw_length") {
    std::string path;
    for (const auto& [name, value] : call.headers) {
      if (name == "path") path = value;
    }
    const auto length = call.raw_body ? call.raw_body->size() : std::size_t{0};
    // The last byte goes through unsigned char so that 0xff prints as 255 and not as -1 where char
    // is signed. A missing or empty body gives length 0 and last 0.
    std::move(call.reply).resolve("{\"length\":" + std::to_string(length) + ",\"path\":\"" + path + "\",\"last\":" +
                                  std::to_string(call.raw_body && !call.raw_body->empty()
                                                     ? static_cast<unsigned char>(call.raw_body->back())
                                                     : 0) +
                                  "}");
    return true;
  }
  if (call.command == "bytes_reply") {
    // The length is given because the text holds a zero byte; without it the string would end
    // after the h.
    std::move(call.reply).resolve_bytes(std::string("h\0\xc3\xa9", 4));
    return true;
  }
  if (call.command == "emit_ticks") {
    boost::asio::post(app.runtime(), [app, reply = std::move(call.reply)]() mutable {
      for (int seq = 1; seq <= 5; ++seq) {
        // The third payload carries a byte that is not UTF-8: it must still arrive.
        const std::string text = seq == 3 ? "bad \xff byte" : "</script>\\u2028\\\"'";
        // The escapes in the text are JSON ones, so the page decodes them to U+2028 and a plain
        // double quote. The reply is sent after all five events are emitted.
        app.emit("probe:tick", "{\"seq\":" + std::to_string(seq) + ",\"text\":\"" + text + "\"}");
      }
      std::move(reply).resolve("null");
    });
    return true;
  }
  // The page listens to both events and must see the outer one first, although the inner one is
  // emitted while the outer is still being handled.
  if (call.command == "emit_nested") {
    // The program's own listener of "probe:outer" emits "probe:inner" while it runs.
    app.emit("probe:outer", "{}");
    std::move(call.reply).resolve("null");
    return true;
  }
  if (call.command == "bad_utf8") {
    std::move(call.reply).resolve("\"a\xff" "b\"");  // a host text that is not UTF-8
    return true;
  }
  if (call.command == "theme_dark") {
    Window* window = app.window(call.window_label);
    // The missing window is turned into the same result type as a failed set_theme, so both end in
    // the one reject below.
    auto set = window != nullptr ? window->set_theme(WindowTheme::dark)
                                 : vorn::Result<void, std::string>(std::unexpected(std::string("no window")));
    if (set) {
      std::move(call.reply).resolve("null");
    } else {
      std::move(call.reply).reject("\"" + set.error() + "\"");
    }
    return true;
  }
  if (call.command == "report") {
    say("REPORT " + call.args_json);
    std::move(call.reply).resolve("null");
    // Let the page paint its results before the picture is taken.
    struct Job {
      AppHandle app;
      Options options;
    };
    // The timeout fires once, as it returns G_SOURCE_REMOVE, and its callback takes over the Job.
    // The pointer is shared because the continuation is a std::function, which must be copyable,
    // and has to keep the Job alive until the snapshot finishes.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 500, [](gpointer data) -> gboolean {
      std::shared_ptr<Job> job(static_cast<Job*>(data));
      take_screenshot(job->app, job->options.screenshot, [job] {
        // Printed before the window closes or the program restarts, so a test can wait for READY
        // first and then for the exit lines.
        say("READY");
        if (job->options.close_after_report) {
          if (Window* window = job->app.window("main")) gtk_window_close(window->native_window());
        }
        // A restart starts this program again with the same arguments and
        // environment; the variable keeps the second run from restarting too.
        const char* restarted = std::getenv("VORN_PROBE_RESTARTED");
        if (job->options.restart_once && (restarted == nullptr || *restarted == '\0')) {
          setenv("VORN_PROBE_RESTARTED", "1", 1);
          job->app.restart();
        }
      });
      return G_SOURCE_REMOVE;
    }, new Job{app, options}, nullptr);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: both exit signals held from the first line until the build.
  hold_exit_signals();
  Options options;
  // Unknown arguments are ignored. --screenshot consumes the argument after it and has no effect
  // when it is the last one.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--screenshot" && i + 1 < argc) options.screenshot = argv[++i];
    if (arg == "--prevent-first-exit") options.prevent_first_exit = true;
    if (arg == "--close-after-report") options.close_after_report = true;
    if (arg == "--restart-once") options.restart_once = true;
    if (arg == "--no-capability-check") options.no_capability_check = true;
    if (arg == "--automation") options.automation = true;
    if (arg == "--signal-before-build") options.signal_before_build = true;
  }
  // Held, so pending until the build takes it over.
  if (options.signal_before_build) ::raise(SIGTERM);

  AppConfig config;
  config.name = "Probe";
  config.version = "0.3.21";
  config.argv.assign(argv, argv + argc);
  config.automation = options.automation;
  WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "Vorn framework probe";
  main_window.width = 900;
  main_window.height = 600;
  main_window.min_width = 400;
  main_window.min_height = 300;
  config.windows.push_back(main_window);
  config.assets = serve;
  config.commands = [options](AppHandle& app, Invocation& call) { return commands(app, call, options); };
  // An empty optional allows the command. A refusal is JSON text with its own quotes, so the page
  // gets a string such as "plugin:shell|open not allowed". The window, the origin and the command
  // must all match.
  config.capability_check = [](const Invocation& call) -> std::optional<std::string> {
    say("CHECK " + call.command);
    const bool allowed = call.window_label == "main" && call.origin == "vorn://localhost" &&
                         (call.command.starts_with("plugin:event|") || call.command == "plugin:app|version" ||
                          call.command == "plugin:log|log");
    if (allowed) return std::nullopt;
    return "\"" + call.command + " not allowed\"";
  };
  if (options.no_capability_check) config.capability_check = nullptr;
  config.plugins = {plugins::logging(), plugins::shell(), plugins::dialog(), plugins::file_system(),
                    plugins::process(), plugins::updater()};
  config.log = [](std::string_view target, LogLevel level, std::string_view message) {
    say("LOG " + std::string(target) + " " + std::string(level_name(level)) + " " + std::string(message));
  };
  // Shared because the callback is not mutable and may be copied: all copies then count on one
  // number.
  auto exits = std::make_shared<int>(0);
  config.run_events = [options, exits](AppHandle&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit) {
      say("RUN exit");
      return;
    }
    // The counter moves only when the option is set. The first request finds 0 and is prevented,
    // the second finds 1 and goes through.
    const bool prevent = options.prevent_first_exit && (*exits)++ == 0;
    if (prevent) event.request->prevent();
    say("RUN exit-requested " + (event.request->code() ? std::to_string(*event.request->code()) : std::string("none")) +
        " prevented=" + (prevent ? "1" : "0"));
  };

  // The test for a held signal takes the absence of the SETUP line as proof that the build stopped
  // early.
  config.setup = [](AppHandle& app) -> vorn::Result<void, std::string> {
    say("SETUP");
    app.listen("probe:outer", [app](std::string_view) { app.emit("probe:inner", "{}"); });
    return {};
  };

  auto app = App::build(std::move(config));
  if (!app) {
    say("BUILD failed " + app.error());
    return 3;
  }
  // An exit signalled before the build still comes through here, as its test expects "EXIT 0" and
  // not the failure code 3 above.
  const int code = (*app)->run();
  say("EXIT " + std::to_string(code));
  return code;
}
