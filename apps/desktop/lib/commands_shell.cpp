/*
 * Answers the shell's own commands: settings, the window theme, opening a path, the data folder
 * and the diagnostics report. The bodies share one ShellServices, whose neighbours may be null,
 * and the commands that cannot do without one answer the unavailable error. Quick commands run on
 * the calling thread; the coroutine bodies move to the blocking pool for file work and return to
 * their own executor before they answer. register_shell_commands fills the table of bodies, and
 * command_handler then takes that table over, so registration has to be finished first.
 */
#include "lib/commands_shell.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <mutex>

#include <vorn/version.hpp>

#include "daemon/runtime_check_rules.hpp"
#include "framework/paths.hpp"
#include "lib/data_dir.hpp"
#include "log/setup.hpp"
#include "platform/environment.hpp"
#include "settings/commands.hpp"
#include "settings/store.hpp"
#include "settings/text.hpp"
#include "telemetry/telemetry.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Moves the calling coroutine onto `executor`: awaited with the blocking pool it
// continues there for file work, awaited with the task executor it comes back.
asio::awaitable<void> continue_on(asio::any_io_executor executor) {
  co_await asio::post(asio::bind_executor(executor, asio::use_awaitable));
}

// A native path need not be valid Unicode, so the text may differ from the path. It is meant for
// replies and reports, not for building a path again.
std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

json::JsonValue value_of(std::string text) { return json::JsonValue(std::move(text)); }

// The framework's refusal of a window command from a webview outside any window.
constexpr std::string_view kNoWindow = "the calling webview does not belong to a window";

// Lets the settings code theme the calling window without knowing the framework. The window is
// borrowed and must not be null; settings_set_body checks that before it builds one on its stack.
class WindowTheme final : public settings::WindowThemeApplier {
 public:
  explicit WindowTheme(fw::Window* window) : window_(window) {}
  Result<void, std::string> apply_theme(settings::Theme theme) override {
    switch (theme) {
      case settings::Theme::Dark:
        return window_->set_theme(fw::WindowTheme::dark);
      case settings::Theme::Light:
        return window_->set_theme(fw::WindowTheme::light);
      case settings::Theme::System:
        // System leaves the switch for the return below it, so a value outside the enumerators
        // also ends in the system theme and every path returns a result.
        break;
    }
    return window_->set_theme(fw::WindowTheme::system);
  }

 private:
  fw::Window* window_;
};

// Applies the crash-report setting to telemetry at once. It keeps a reference to the services, so
// it must not outlive the call that made it.
class CrashReports final : public settings::CrashReportSwitch {
 public:
  explicit CrashReports(const ShellServices& services) : services_(services) {}
  void set_crash_reports(bool enabled) override {
    // Telling the daemon belongs to the daemon's supervision; without it there is
    // no daemon of ours to tell.
    if (!services_.telemetry) return;
    // An absent data home is passed on as an empty optional. Switching off takes the same way as
    // switching on: init is called with the new value in both cases.
    std::optional<fs::path> home;
    if (services_.home) home = services_.home->get().path;
    services_.telemetry->init(enabled, home);
  }

 private:
  const ShellServices& services_;
};

CommandResult settings_get_body(const ShellServices& s) {
  if (!s.settings) return fail_unavailable("settings_get");
  return JsonText{settings::public_form_text(s.settings->snapshot())};
}

CommandResult settings_set_body(const ShellServices& s, const CommandArgs& args, const Caller& caller) {
  if (!s.settings) return fail_unavailable("settings_set");
  // Tested before the store is touched, so a call without a window changes no setting.
  if (caller.window == nullptr) return fail_text(std::string(kNoWindow));
  WindowTheme window(caller.window);
  CrashReports reports(s);
  auto updated = settings::settings_set(*s.settings, args.value("patch"), window, reports);
  if (!updated) return fail_text(std::move(updated).error());
  // The public form in its declared member order.
  if (auto record = settings::read_settings_value(*updated)) {
    return JsonText{settings::public_form_text(*record)};
  }
  // The update has already succeeded here, so a value that cannot be read back as a record is
  // answered as it stands instead of being turned into a failure.
  return CommandValue(std::move(*updated));
}

// The data home is optional for this command: without one the path is still handed to open_path,
// with an empty home. Success is answered with JSON null.
CommandResult open_path_body(const ShellServices& s, const CommandArgs& args) {
  std::optional<fs::path> home;
  if (s.home) home = s.home->get().path;
  auto opened = open_path(args.text("path"), home, s.opener);
  if (!opened) return fail_text(std::move(opened).error());
  return CommandValue(json::JsonValue(nullptr));
}

// Measures the data home on the blocking pool. The path is copied out first, so a later change of
// home does not affect a measurement under way.
asio::awaitable<CommandResult> data_dir_usage_body(std::shared_ptr<ShellServices> s) {
  if (!s->home) co_return fail_unavailable("data_dir_usage");
  const fs::path home = s->home->get().path;
  const auto tasks = co_await asio::this_coro::executor;
  std::uint64_t total = 0;
  // A coroutine cannot co_await inside a catch handler, so the exception's text is carried out of
  // it and the hop back to the task executor is made on both paths.
  std::string failure;
  co_await continue_on(s->blocking);
  try {
    total = measure_data_home(home);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_await continue_on(tasks);
  if (!failure.empty()) co_return fail_text("size task failed: " + failure);
  co_return CommandValue(json::JsonValue(total));
}

// Writes one check with its members in the order id, ok, code, detail. An unset code or detail is
// left out, not written as null, so a check with neither has just "id" and "ok".
std::string check_json(const RuntimeCheck& check) {
  OrderedObjectWriter out;
  out.put("id", check.id).put("ok", check.ok);
  if (check.code) out.put("code", *check.code);
  if (check.detail) out.put("detail", *check.detail);
  return out.finish().text;
}

// Collects the inputs of the report, runs the install checks on the blocking pool, then answers
// the checks as an array beside a report formatted from the same inputs, so the two agree.
asio::awaitable<CommandResult> runtime_diagnostics_body(std::shared_ptr<ShellServices> s) {
  if (!s->home) co_return fail_unavailable("runtime_diagnostics");
  auto install = resolve_resource_folder(*s);
  if (!install) co_return fail_text("resource dir: " + install.error());

  DiagnosticsInputs in;
  in.version = std::string(kVersion);
  in.install_folder = path_text(*install);
  const fs::path home = s->home->get().path;
  in.data_folder = path_text(home);
  if (const auto problem = log::log_file_problem(); !problem.empty()) in.log_problem = std::string(problem);
  // Without daemon supervision there is no daemon of this program's to report.
  in.daemon = s->daemon ? s->daemon->summary() : DaemonSummary{"Stopped", std::nullopt};

  // Without an install check the list stays empty: "checks" is then [] and the report is still
  // made.
  if (s->install_check) {
    const auto tasks = co_await asio::this_coro::executor;
    std::string failure;
    co_await continue_on(s->blocking);
    try {
      in.checks = s->install_check(*install, in.version, home);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_await continue_on(tasks);
    if (!failure.empty()) co_return fail_text("diagnostics task failed: " + failure);
  }

  const ProfileVariables profile{platform::environment_variable("USERPROFILE"),
                                 platform::environment_variable("HOME")};
  // The text has length 1 while it holds just the bracket, so no comma goes before the first
  // check: none gives [], two give [a,b].
  std::string checks = "[";
  for (const RuntimeCheck& check : in.checks) {
    if (checks.size() > 1) checks += ',';
    checks += check_json(check);
  }
  checks += ']';
  co_return OrderedObjectWriter()
      .put_text("checks", JsonText{checks})
      .put("report", format_runtime_diagnostics(in, profile, s->redactor))
      .finish();
}

}  // namespace

// When a resolver is set its failure is the answer; the framework's folder is not tried as a
// substitute.
Result<fs::path, std::string> resolve_resource_folder(const ShellServices& services) {
  if (services.resource_folder) {
    auto folder = VORN_TRY(services.resource_folder());
    return fs::path(daemon::strip_verbatim_prefix(folder.native()));
  }
  return fs::path(daemon::strip_verbatim_prefix(VORN_TRY(fw::resource_dir())));
}

// Serves both the data_dir_info reply and the "home" member of the change_data_dir reply, so a
// change of its members reaches both. "platform_default" is JSON null when the platform gives no
// default folder.
JsonText data_dir_info_json(const daemon::DataHome& home) {
  const auto platform_default = daemon::platform_data_home(daemon::data_home_inputs(std::nullopt));
  return OrderedObjectWriter()
      .put("path", path_text(home.path))
      .put("source", std::string(daemon::source_word(home.source)))
      .put("platform_default", platform_default ? value_of(path_text(*platform_default)) : json::JsonValue())
      .put("logs_path", path_text(home.path / "logs"))
      .finish();
}

// Moves the program to another data folder: check, lock, stop the daemon, copy, save the setting,
// switch the home, start the daemon. A refusal before the stop leaves the daemon alone; a failed
// copy or save starts it again on the old home, which is still the current one because the switch
// comes last.
asio::awaitable<CommandResult> change_data_dir(std::shared_ptr<ShellServices> s, std::string new_dir,
                                               bool move_data) {
  if (!s->home || !s->daemon || !s->settings) co_return fail_unavailable("change_data_dir");
  // Reads the current home afresh on each call, which is what makes the second check under the
  // lock worth making.
  auto check = [&]() {
    const daemon::DataHome current = s->home->get();
    return check_change_data_dir(current.source == daemon::DataDirSource::Env, current.path, new_dir);
  };
  // This early check refuses an unusable folder without waiting for the operation lock.
  if (auto checked = check(); !checked) co_return fail_text(checked.error());

  // The holder lives in the coroutine's frame, so each early co_return below releases the lock
  // too.
  std::shared_ptr<void> operation = co_await s->daemon->lock_operations();
  // Checked again under the operation lock: a move that finished while this one
  // waited has changed the data home the checks compare with.
  auto checked = check();
  if (!checked) co_return fail_text(checked.error());
  const fs::path target = *checked;

  const auto owned = s->daemon->ownership();
  // A daemon this app did not spawn cannot be stopped from here and may be using the folder. With
  // tracks_child false and running true the change is refused; with all three false there is no
  // such daemon and the move goes on.
  if (!owned.tracks_child && (owned.running || owned.untrusted)) {
    co_return fail_text("the daemon was not started by this app; stop it first, then change the folder");
  }
  co_await s->daemon->stop();
  // stop() reports no outcome, so ownership is read again: a child that is still tracked could go
  // on writing to the folder during the copy.
  if (s->daemon->ownership().tracks_child) {
    co_return fail_text("the supervised daemon could not be stopped; the data folder was not changed");
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await pause.async_wait(asio::use_awaitable);

  const fs::path current = s->home->get().path;
  const auto tasks = co_await asio::this_coro::executor;
  // The zero is a placeholder success. If the copy throws, `copied` keeps it and holds no error to
  // read, so the failure branch below looks at task_failure first.
  Result<std::uint64_t, std::string> copied = 0u;
  std::string task_failure;
  co_await continue_on(s->blocking);
  try {
    copied = copy_data_home(current, target, move_data);
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  co_await continue_on(tasks);
  if (!task_failure.empty() || !copied) {
    // The data home stays as it was; its daemon is brought back before answering.
    co_await s->daemon->start();
    co_return fail_text(task_failure.empty() ? copied.error() : "copy task failed: " + task_failure);
  }

  // The setting is saved before the switch: a home that the next start would not
  // find again is never put in use, so nothing written to it can seem lost later.
  const auto patch = json::JsonObjectBuilder().put("data_dir", target.string()).finish();
  if (auto saved = s->settings->update(patch); !saved) {
    co_await s->daemon->start();
    co_return fail_text(saved.error());
  }

  const daemon::DataHome moved{target, daemon::DataDirSource::Setting};
  const auto switch_home = [&] { s->home->set(moved); };
  // With a relay, the switch runs inside its reset, so the stream is not carried over from the old
  // home to the new one; without a relay the home is set directly.
  if (s->events) {
    s->events->reset_then(switch_home);
  } else {
    switch_home();
  }
  // Started after the switch, because start() uses the current data home. restart() would not do
  // here: it takes the operation lock, which this call still holds.
  const JsonText status = co_await s->daemon->start();
  operation.reset();
  co_return OrderedObjectWriter().put_text("home", data_dir_info_json(moved)).put_text("daemon", status).finish();
}

// Calling-thread bodies share a const view of the services. Task bodies pass the shared pointer by
// value into their coroutine, which keeps the services alive while it is suspended.
void register_shell_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  const std::shared_ptr<const ShellServices> s = services;
  bodies.set("settings_get", CallingThreadBody([s](const CommandArgs&, const Caller&) { return settings_get_body(*s); }));
  bodies.set("settings_set", CallingThreadBody([s](const CommandArgs& args, const Caller& caller) {
               return settings_set_body(*s, args, caller);
             }));
  bodies.set("set_window_theme", CallingThreadBody([s](const CommandArgs& args, const Caller& caller) -> CommandResult {
               if (!s->settings || !s->app) return fail_unavailable("set_window_theme");
               if (caller.window == nullptr) return fail_text(std::string(kNoWindow));
               return set_window_theme(args, *s->app, *caller.window, *s->settings);
             }));
  bodies.set("open_path", CallingThreadBody([s](const CommandArgs& args, const Caller&) { return open_path_body(*s, args); }));
  bodies.set("data_dir_info", CallingThreadBody([s](const CommandArgs&, const Caller&) -> CommandResult {
               if (!s->home) return fail_unavailable("data_dir_info");
               return data_dir_info_json(s->home->get());
             }));
  bodies.set("data_dir_usage", TaskBody([services](CommandArgs) { return data_dir_usage_body(services); }));
  bodies.set("change_data_dir", TaskBody([services](CommandArgs args) {
               return change_data_dir(services, args.text("newDir"), args.flag("moveData"));
             }));
  bodies.set("runtime_diagnostics", TaskBody([services](CommandArgs) { return runtime_diagnostics_body(services); }));
}

// The bodies and the dispatcher sit behind shared pointers, so copies of the returned handler use
// the same dispatcher.
fw::CommandHandler command_handler(CommandBodies bodies) {
  // Built on the first call, on the main thread, when the runtime is known.
  auto shared = std::make_shared<CommandBodies>(std::move(bodies));
  auto dispatcher = std::make_shared<std::optional<Dispatcher>>();
  return [shared, dispatcher](fw::AppHandle& app, fw::Invocation& invocation) {
    // The first call moves the bodies into the dispatcher, so this must happen once; the filled
    // optional guards that. Nothing here locks, hence the need for a single thread.
    if (!*dispatcher) {
      dispatcher->emplace(std::move(*shared), app.runtime().get_executor(),
                          [app](std::string_view label) { return app.window(label); });
    }
    return (*dispatcher)->dispatch_command(invocation);
  };
}

}  // namespace vorn::desktop
