/*
 * Takes a page's invocation to its body and back: the name is looked up in the table, the JSON
 * arguments become a CommandArgs, the body runs, and its result is encoded as one resolve or
 * reject. Commands marked calling_thread do all this inside dispatch_command; the others have the
 * invocation's data moved into run_task, spawned on the task executor. CommandBodies keeps its
 * bodies at the same index as the table's entries, so both are tied by position. Arguments can
 * hold secrets such as a transfer token, so the raw text, the parsed tree and the values in
 * CommandArgs are wiped after use.
 */
#include "lib/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "common/secret.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"

namespace vorn::desktop {
namespace {

std::string mismatch(const json::JsonValue& found, std::string_view expected) {
  std::string out = "invalid type: " + describe_json_value(found);
  out.append(", expected ").append(expected);
  return out;
}

// An absent key and a JSON null differ here: for text, absence reports a missing key while null
// reports "invalid type: null, expected a string". The alternative stored in Value follows the
// kind, and the CommandArgs accessors rely on that.
Result<CommandArgs::Value, std::string> read_one(const CommandSpec& spec, const ArgSpec& arg,
                                                 const json::JsonValue* found) {
  auto missing = [&] {
    std::string reason = "command ";
    reason.append(spec.name).append(" missing required key ").append(arg.key);
    return fail(reason);
  };
  switch (arg.kind) {
    case ArgKind::text:
      if (found == nullptr) return missing();
      if (const auto* text = found->as_text()) return CommandArgs::Value(*text);
      return fail(mismatch(*found, "a string"));
    case ArgKind::optional_text:
      if (found == nullptr || found->is_null()) return CommandArgs::Value(std::optional<std::string>());
      if (const auto* text = found->as_text()) return CommandArgs::Value(std::optional<std::string>(*text));
      return fail(mismatch(*found, "a string"));
    case ArgKind::flag:
      if (found == nullptr) return missing();
      if (const auto* flag = found->as_flag()) return CommandArgs::Value(*flag);
      return fail(mismatch(*found, "a boolean"));
    case ArgKind::json_value:
      if (found == nullptr) return missing();
      return CommandArgs::Value(*found);
    case ArgKind::optional_json_value:
      return CommandArgs::Value(found == nullptr ? json::JsonValue() : *found);
  }
  std::abort();  // every kind is handled above
}

// The byte offset of a reader failure's line and column (the column counts bytes).
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t at = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto feed = text.find('\n', at);
    if (feed == std::string_view::npos) return text.size();
    at = feed + 1;
  }
  return std::min(at + column, text.size());
}

// The top-level member of an arguments text whose key or value holds `offset`,
// found by a scan that only follows strings and nesting (the text did not parse);
// none when the fault lies before the first member. Keys are taken as written.
std::optional<std::string_view> member_at(std::string_view text, std::size_t offset) {
  std::optional<std::string_view> member;
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size() && i <= offset; ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      // Skips the whole string, so brackets and commas inside it do not count; a backslash also
      // skips the next character, which keeps an escaped quote from ending it.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (depth == 1 && expect_key) {
        // A backslash as the last byte leaves i one past the end, hence the min.
        member = text.substr(start, std::min(i, text.size()) - start);
        expect_key = false;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
      expect_key = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  // For {"token":"a","theme":x} with the fault at x, the comma at depth 1 has armed expect_key
  // again and "theme" has replaced "token".
  return member;
}

// Which argument a text that does not parse is blamed on: the declared argument
// whose member holds the fault, else the first one.
const ArgSpec& blamed_argument(const CommandSpec& spec, std::string_view args_json,
                               const json::RecordParseError& error) {
  if (const auto member = member_at(args_json, offset_of(args_json, error.line, error.column))) {
    for (const ArgSpec& arg : spec.args) {
      if (arg.key == *member) return arg;
    }
  }
  // front() needs at least one declared argument; read_arguments returns before parsing when there
  // is none.
  return spec.args.front();
}

std::unexpected<CommandFailure> body_threw(const CommandSpec& spec, const char* what) {
  std::string message = "command ";
  message.append(spec.name).append(" failed: ").append(what);
  return fail_text(std::move(message));
}

void answer(fw::Reply reply, const CommandResult& result) {
  EncodedAnswer encoded = encode_answer(result);
  if (encoded.ok) {
    std::move(reply).resolve(std::move(encoded.json));
  } else {
    std::move(reply).reject(std::move(encoded.json));
  }
}

// Everything but spec is taken by value, since the task may run after dispatch_command has
// returned and the invocation is gone; spec points into the fixed table.
boost::asio::awaitable<void> run_task(const CommandSpec* spec, std::optional<TaskBody> body,
                                      std::string args_json, std::optional<std::string> raw_body,
                                      fw::Reply reply) {
  // This stands when the arguments are good but no body is registered.
  CommandResult result = fail_unavailable(spec->name);
  {
    // Scoped to this block so that the destructor wipes what is left of the arguments before the
    // reply goes out.
    auto args = read_arguments(*spec, args_json, raw_body);
    if (!args) {
      result = fail_text(std::move(args).error());
    } else if (body) {
      // The task is spawned with detached, which discards an exception, so it has to become an
      // answer here.
      try {
        result = co_await (*body)(std::move(*args));
      } catch (const std::exception& e) {
        result = body_threw(*spec, e.what());
      }
    }
  }
  wipe_text(args_json);
  answer(std::move(reply), result);
}

}  // namespace

// Clears the capacity, not just the size, so leftovers of a longer earlier content go too. The
// string keeps its length and now reads as zeros.
void wipe_text(std::string& text) noexcept { secure_zero(text.data(), text.capacity()); }

// An object's keys are cleared as well, so lookups in it fail afterwards; use this only on a value
// about to be dropped.
void wipe_json_texts(json::JsonValue& value) noexcept {
  if (auto* text = value.as_text()) {
    wipe_text(*text);
  } else if (auto* list = value.as_list()) {
    for (auto& item : *list) wipe_json_texts(item);
  } else if (auto* object = value.as_object()) {
    for (auto& member : *object) {
      secure_zero(member.first.data(), member.first.capacity());
      wipe_json_texts(member.second);
    }
  }
}

CommandArgs::~CommandArgs() {
  for (auto& [key, value] : values_) {
    if (auto* text = std::get_if<std::string>(&value)) {
      wipe_text(*text);
    } else if (auto* optional = std::get_if<std::optional<std::string>>(&value); optional && *optional) {
      wipe_text(**optional);
    } else if (auto* json_value = std::get_if<json::JsonValue>(&value)) {
      wipe_json_texts(*json_value);
    }
  }
}

std::string invalid_args(const CommandSpec& spec, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(spec.name).append("`: ").append(reason);
  return out;
}

const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  std::abort();  // a body asked for a key its table entry does not declare
}

// The accessor has to fit the declared kind: std::get throws std::bad_variant_access on a
// mismatch, which inside a body comes back as a "failed:" message. The reference is valid only
// while the CommandArgs lives.
const std::string& CommandArgs::text(std::string_view key) const {
  return std::get<std::string>(at(key));
}

const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(at(key));
}

bool CommandArgs::flag(std::string_view key) const { return std::get<bool>(at(key)); }

const json::JsonValue& CommandArgs::value(std::string_view key) const {
  return std::get<json::JsonValue>(at(key));
}

std::string describe_json_value(const json::JsonValue& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return "null";
    case json::Kind::flag:
      return *value.as_flag() ? "boolean `true`" : "boolean `false`";
    case json::Kind::number: {
      std::string out;
      if (const auto* u = value.as_unsigned()) {
        out = "integer `";
        json::append_unsigned(out, *u);
      } else if (const auto* i = value.as_negative()) {
        out = "integer `";
        json::append_signed(out, *i);
      } else {
        out = "floating point `";
        json::append_floating(out, *value.as_floating());
      }
      return out + "`";
    }
    case json::Kind::text:
    {
      std::string out = "string ";
      json::append_quoted(out, *value.as_text());
      return out;
    }
    case json::Kind::list:
      return "sequence";
    case json::Kind::object:
      return "map";
  }
  return "value";
}

Result<CommandArgs, std::string> read_arguments(const CommandSpec& spec, std::string_view args_json,
                                                const std::optional<std::string>& raw_body) {
  CommandArgs args;
  // Returns before looking at the payload, so a command without arguments is indifferent to what
  // the page sent.
  if (spec.args.empty()) return args;
  const ArgSpec& first = spec.args.front();
  if (raw_body) {
    std::string reason = "command ";
    reason.append(spec.name).append(" expected a value for key ").append(first.key)
        .append(" but the IPC call used a bytes payload");
    return fail(invalid_args(spec, first.key, reason));
  }
  auto parsed = json::parse_json_value(args_json);
  if (!parsed) {
    return fail(invalid_args(spec, blamed_argument(spec, args_json, parsed.error()).key, parsed.error().text()));
  }
  // Stops at the first bad argument in table order. Those already added are wiped by the
  // destructor of args.
  for (const ArgSpec& arg : spec.args) {
    auto value = read_one(spec, arg, parsed->find(arg.key));
    if (!value) {
      wipe_json_texts(*parsed);
      return fail(invalid_args(spec, arg.key, value.error()));
    }
    args.add(arg.key, std::move(*value));
  }
  wipe_json_texts(*parsed);
  return args;
}

CommandBodies::CommandBodies() = default;

namespace {

std::ptrdiff_t table_index(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  return spec == nullptr ? -1 : spec - command_table().data();
}

}  // namespace

bool CommandBodies::set(std::string_view name, CallingThreadBody body) {
  const auto index = table_index(name);
  // A body registered for the wrong thread is refused like an unknown name, so set cannot store a
  // kind the table entry does not declare. Setting a name again replaces the body.
  if (index < 0 || command_table()[index].runs_on != RunsOn::calling_thread) return false;
  bodies_[index] = std::move(body);
  return true;
}

bool CommandBodies::set(std::string_view name, TaskBody body) {
  const auto index = table_index(name);
  if (index < 0 || command_table()[index].runs_on != RunsOn::task) return false;
  bodies_[index] = std::move(body);
  return true;
}

const CallingThreadBody* CommandBodies::calling_thread_body(const CommandSpec& spec) const {
  // The index comes from the address, so spec must be the table's own entry and not a copy. get_if
  // gives null if the slot holds something else.
  return std::get_if<CallingThreadBody>(&bodies_[&spec - command_table().data()]);
}

const TaskBody* CommandBodies::task_body(const CommandSpec& spec) const {
  return std::get_if<TaskBody>(&bodies_[&spec - command_table().data()]);
}

Dispatcher::Dispatcher(CommandBodies bodies, boost::asio::any_io_executor tasks, WindowLookup windows)
    : bodies_(std::move(bodies)), tasks_(std::move(tasks)), windows_(std::move(windows)) {}

bool Dispatcher::dispatch_command(fw::Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  // The invocation is untouched here, reply included, so the caller still has to answer it. When
  // true is returned, the reply has been used up or moved into the task.
  if (spec == nullptr) return false;

  if (spec->runs_on == RunsOn::task) {
    std::optional<TaskBody> body;
    // Copied, so the task does not depend on the dispatcher's own bodies staying alive.
    if (const TaskBody* found = bodies_.task_body(*spec)) body = *found;
    boost::asio::co_spawn(tasks_,
                          run_task(spec, std::move(body), std::move(invocation.args_json),
                                   std::move(invocation.raw_body), std::move(invocation.reply)),
                          boost::asio::detached);
    return true;
  }

  CommandResult result = fail_unavailable(spec->name);
  auto args = read_arguments(*spec, invocation.args_json, invocation.raw_body);
  if (!args) {
    result = fail_text(std::move(args).error());
  } else if (const CallingThreadBody* body = bodies_.calling_thread_body(*spec)) {
    // Without a lookup function the body gets a null window.
    const Caller caller{invocation.window_label,
                        windows_ ? windows_(invocation.window_label) : nullptr};
    try {
      result = (*body)(*args, caller);
    } catch (const std::exception& e) {
      result = body_threw(*spec, e.what());
    }
  }
  wipe_text(invocation.args_json);
  answer(std::move(invocation.reply), result);
  return true;
}

std::string command_not_found(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

}  // namespace vorn::desktop
