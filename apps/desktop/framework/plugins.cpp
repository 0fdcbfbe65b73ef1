/*
 * Answers the page's commands to the log and process plug-ins. Each handler reads its arguments
 * from the invocation's JSON, checks them and settles the reply itself, with a quoted error text
 * for bad arguments or an unknown command. Accepted work is passed on to the AppHandle, which
 * logs, restarts or exits.
 */
#include "framework/plugins.hpp"

#include <cmath>
#include <string>

#include "framework/js_text.hpp"
#include "framework/json_args.hpp"
#include "framework/plugin_access.hpp"

namespace vorn::fw::plugins {

namespace {

JSCContext* json_context(AppHandle& app) { return PluginAccess::json_context(app); }

// Levels match exactly, so 0, 2.5 and 6 give no level, and the log command is then refused.
std::optional<LogLevel> page_level(std::optional<double> level) {
  if (!level) return std::nullopt;
  if (*level == 1) return LogLevel::trace;
  if (*level == 2) return LogLevel::debug;
  if (*level == 3) return LogLevel::info;
  if (*level == 4) return LogLevel::warn;
  if (*level == 5) return LogLevel::error;
  return std::nullopt;
}

void not_found(Invocation& invocation) {
  std::move(invocation.reply).reject(json_quote("Command " + invocation.command + " not found"));
}

}  // namespace

Plugin logging() {
  return Plugin{"log", [](AppHandle& app, std::string_view command, Invocation& invocation) {
                  if (command != "log") return not_found(invocation);
                  auto args = detail::JsonArgs::parse(json_context(app), invocation.args_json);
                  auto level = args ? page_level(args->number("level")) : std::nullopt;
                  auto message = args ? args->string("message") : std::nullopt;
                  // Both values are empty when the arguments did not parse, so past this check
                  // args can be dereferenced.
                  if (!level || !message) {
                    std::move(invocation.reply)
                        .reject(json_quote("invalid args for command plugin:log|log: expected a level 1 to 5 and a message"));
                    return;
                  }
                  std::string text = *message;
                  if (auto location = args->string("location"); location && !location->empty()) {
                    // Location "main.js:3" and message "ready" are logged as "main.js:3: ready".
                    text = *location + ": " + text;
                  }
                  app.log("webview", *level, text);
                  std::move(invocation.reply).resolve("null");
                }};
}

Plugin shell() { return Plugin{"shell", nullptr}; }
Plugin updater() { return Plugin{"updater", nullptr}; }

Plugin process() {
  return Plugin{"process", [](AppHandle& app, std::string_view command, Invocation& invocation) {
                  if (command == "restart") {
                    // Answered before the restart is asked for, so the page's call is settled with
                    // a result and not with the dropped-reply error.
                    std::move(invocation.reply).resolve("null");
                    app.restart();
                    return;
                  }
                  if (command == "exit") {
                    auto args = detail::JsonArgs::parse(json_context(app), invocation.args_json);
                    // Arguments that do not parse, or that yield no number for code, mean exit
                    // code 0.
                    const double code = args ? args->number("code").value_or(0) : 0;
                    // Checked before the cast, because converting a double outside int's range is
                    // undefined: 3.5 and 2147483648 are refused, -1 passes.
                    if (!std::isfinite(code) || std::floor(code) != code || code < -2147483648.0 || code > 2147483647.0) {
                      std::move(invocation.reply).reject(json_quote("invalid args for command plugin:process|exit: `code` must be a 32-bit integer"));
                      return;
                    }
                    std::move(invocation.reply).resolve("null");
                    app.exit(static_cast<int>(code));
                    return;
                  }
                  not_found(invocation);
                }};
}

}  // namespace vorn::fw::plugins
