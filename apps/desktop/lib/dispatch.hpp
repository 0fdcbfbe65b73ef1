#pragma once

// The one entry of every front-end command: `dispatch_command` matches the name in
// the fixed table, reads the named arguments by their camelCase keys, runs the body
// on the calling thread or as a task on the asynchronous runtime, and answers the
// invocation exactly once. A name outside the table is declined untouched, for the
// framework to answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "json/value.hpp"
#include "lib/commands_answer.hpp"
#include "lib/commands_table.hpp"

namespace vorn::desktop {

// Overwrites every text of `value` (member names too) over its whole capacity.
void wipe_json_texts(json::JsonValue& value) noexcept;

// Overwrites `text` over its whole capacity, so nothing of it stays in the buffer.
void wipe_text(std::string& text) noexcept;

// Arguments read by their specs; each is there, of its kind, when the body runs.
// Arguments may be passwords, codes or tokens: every text is overwritten when the
// arguments go.
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, bool, json::JsonValue>;

  CommandArgs() = default;
  CommandArgs(CommandArgs&&) noexcept = default;
  CommandArgs& operator=(CommandArgs&&) noexcept = default;
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;
  ~CommandArgs();

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

  // The body asks only for keys its table entry declares, with their kinds.
  [[nodiscard]] const std::string& text(std::string_view key) const;
  [[nodiscard]] const std::optional<std::string>& optional_text(std::string_view key) const;
  [[nodiscard]] bool flag(std::string_view key) const;
  [[nodiscard]] const json::JsonValue& value(std::string_view key) const;

 private:
  const Value& at(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// The dispatcher's argument refusal: "invalid args `" + key + "` for command `" +
// name + "`: " + reason. Bodies that read an argument further refuse it with it.
[[nodiscard]] std::string invalid_args(const CommandSpec& spec, std::string_view key, std::string_view reason);

// Reads every argument of the command in table order; the first that fails gives the
// invalid-args text.
// `raw_body` is set when the page sent bytes in place of a JSON object.
Result<CommandArgs, std::string> read_arguments(const CommandSpec& spec, std::string_view args_json,
                                                const std::optional<std::string>& raw_body);

// How a JSON value is named in a type mismatch: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_json_value(const json::JsonValue& value);

// The webview that made the call. `window` is only for calling-thread bodies (it
// lives on the main thread); null when the webview belongs to no window.
struct Caller {
  std::string window_label;
  fw::Window* window = nullptr;
};

using CallingThreadBody = std::function<CommandResult(const CommandArgs&, const Caller&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandResult>(CommandArgs)>;

// The bodies the program carries, by command. A command without a body answers the
// unavailable error object: nothing pretends to succeed.
class CommandBodies {
 public:
  CommandBodies();
  // False (and nothing changes) for a name outside the table or of the other kind.
  bool set(std::string_view name, CallingThreadBody body);
  bool set(std::string_view name, TaskBody body);

  [[nodiscard]] const CallingThreadBody* calling_thread_body(const CommandSpec& spec) const;
  [[nodiscard]] const TaskBody* task_body(const CommandSpec& spec) const;

 private:
  std::array<std::variant<std::monostate, CallingThreadBody, TaskBody>, kCommandCount> bodies_;
};

// Finds the window of a label (main thread only); null when there is none.
using WindowLookup = std::function<fw::Window*(std::string_view label)>;

class Dispatcher {
 public:
  // Task commands run on `tasks`.
  Dispatcher(CommandBodies bodies, boost::asio::any_io_executor tasks, WindowLookup windows);

  // Called on the main thread. True when the name is in the table: the invocation
  // is then answered exactly once, before this returns (calling-thread commands) or
  // by the command's task. False for any other name, leaving the invocation and its
  // reply untouched for the framework to answer.
  bool dispatch_command(fw::Invocation& invocation);

 private:
  CommandBodies bodies_;
  boost::asio::any_io_executor tasks_;
  WindowLookup windows_;
};

// "Command " + name + " not found", the framework's answer to a declined name.
std::string command_not_found(std::string_view name);

}  // namespace vorn::desktop
