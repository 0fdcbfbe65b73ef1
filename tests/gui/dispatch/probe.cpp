// The desktop program's command path in a real window: a page served from the
// program's scheme invokes a table of commands through the page bridge; the
// framework hands each to the dispatcher with the shell's bodies (on a scratch data
// home, with the program's own services), and the page reports every
// answer back through one extra command, printed as "REPORT <json>".

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "framework/app.hpp"
#include "lib/commands_shell.hpp"
#include "lib/not_managed_daemon.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell_open.hpp"
#include "settings/store.hpp"
#include "telemetry/telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

// Opens a window whose page runs the case list and sends back the answers it got. main joins the
// cases and the runner into one script, serves it with the page from memory, and puts a small
// handler in front of the shell's dispatcher. That handler answers gui_theme and gui_report
// itself, and the latter prints the report and ends the program. The services object is shared, so
// what setup fills in later reaches the command bodies too.
std::mutex out_mutex;
// The lock keeps log lines and the report from mixing, and std::endl flushes, so a waiting reader
// gets the line at once.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

// Runs every case in order, then the cases marked concurrent all at once.
constexpr std::string_view kRunner = R"JS(
(async function () {
  const ipc = window.__VORN_IPC__;
  async function one(c) {
    const args = c.raw ? new Uint8Array([1, 2, 3]) : c.args;
    try { return { ok: true, value: JSON.stringify(await ipc.invoke(c.cmd, args)) }; }
    catch (e) { return { ok: false, value: JSON.stringify(e) }; }
  }
  const sequential = [];
  for (const c of CASES) sequential.push(await one(c));
  const together = await Promise.all(CASES.filter(function (c) { return c.concurrent; }).map(one));
  await ipc.invoke("gui_report", { sequential: sequential, together: together });
})();
)JS";

// The script is a separate resource because the page is served with default-src 'self', which
// blocks inline scripts.
constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>dispatch</title>"
    "<script src=\"/app.js\"></script></head><body>dispatch</body></html>";

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path cases, home, config_folder;
  // Flags come in pairs, so a last flag without a value is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--cases") cases = argv[i + 1];
    if (arg == "--home") home = argv[i + 1];
    if (arg == "--config") config_folder = argv[i + 1];
  }
  // JSON text works as a JavaScript expression, so the file's content can stand directly as the
  // value of CASES.
  const std::string script = "const CASES = " + read_file(cases) + ";\n" + std::string(kRunner);

  auto services = std::make_shared<desktop::ShellServices>();
  services->home = std::make_shared<desktop::SupervisedHome>(
      desktop::daemon::DataHome{home, desktop::daemon::DataDirSource::Default});
  services->settings = desktop::settings::SettingsStore::load(config_folder / "settings.json");
  services->telemetry = std::make_shared<desktop::telemetry::Telemetry>(config_folder);
  // The program's own daemon side: none supervised.
  services->daemon = std::make_shared<desktop::NotManagedDaemon>();
  services->opener = [](const std::string& target) { return platform::shell_open(target); };
  services->resource_folder = []() -> Result<fs::path, std::string> {
    if (auto exe = platform::running_executable()) return exe->parent_path();
    return fail(std::string("the running executable is unknown"));
  };

  desktop::CommandBodies bodies;
  desktop::register_shell_commands(bodies, services);
  auto dispatch = desktop::command_handler(std::move(bodies));

  fw::AppConfig config;
  config.name = "Vorn";
  config.version = "0.3.21";
  // The test looks for a folder of this name under XDG_CACHE_HOME, so the two must change
  // together.
  config.identifier = "example.vorn.dispatch-probe";
  fw::WindowConfig window;
  window.label = "main";
  window.title = "Vorn dispatch probe";
  config.windows.push_back(window);
  config.assets = [script](std::string_view path) -> fw::AssetResponse {
    if (path == "/app.js") return {200, {{"Content-Type", "text/javascript"}}, script};
    if (path == "/" || path == "/index.html") {
      return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", "default-src 'self'"}},
              std::string(kIndex)};
    }
    return {404, {{"Content-Type", "text/plain"}}, "missing"};
  };
  config.commands = [dispatch](fw::AppHandle& app, fw::Invocation& call) {
    if (call.command == "gui_theme") {  // the main window's frame theme, for the page to report
      // The label must match the one given to the window above. A missing window is reported as
      // system.
      const fw::Window* main_window = app.window("main");
      const fw::WindowTheme theme = main_window != nullptr ? main_window->theme() : fw::WindowTheme::system;
      // resolve takes JSON text, hence the quotes inside the literals.
      std::move(call.reply).resolve(theme == fw::WindowTheme::dark    ? "\"dark\""
                                    : theme == fw::WindowTheme::light ? "\"light\""
                                                                      : "\"system\"");
      return true;
    }
    if (call.command != "gui_report") return dispatch(app, call);
    // The arguments of gui_report are the report itself, an object with sequential and together.
    // It is printed before exit is asked for, so the test has its line before the program ends.
    say("REPORT " + call.args_json);
    std::move(call.reply).resolve("null");
    app.exit(0);
    return true;
  };
  // The executor and the handle come from the app, which is built after the commands were
  // registered, so they are stored in the shared services here.
  config.setup = [services](fw::AppHandle& app) -> Result<void, std::string> {
    services->blocking = app.blocking_pool().get_executor();
    services->app = app;
    return {};
  };
  config.log = [](std::string_view target, fw::LogLevel, std::string_view message) {
    say("LOG " + std::string(target) + " " + std::string(message));
  };

  auto app = fw::App::build(std::move(config));
  if (!app) {
    // The test then gets no REPORT line, and this message among the output tells why.
    say("BUILD failed " + app.error());
    return 3;
  }
  return (*app)->run();
}
