#pragma once

// The fixed table of front-end commands: every name the page may invoke, where its
// body runs and the named arguments the dispatcher reads for it, in reading order.
// Nothing outside this table is ever dispatched.

#include <cstddef>
#include <span>
#include <string_view>

namespace vorn::desktop {

enum class RunsOn {
  calling_thread,  // inside dispatch_command, on the main thread
  task,            // a task on the asynchronous runtime; answers when it ends
};

enum class ArgKind {
  text,           // a JSON string; missing or anything else fails the invocation
  optional_text,  // a JSON string, or null / missing (none)
  flag,           // true or false; missing fails the invocation
  json_value,     // any JSON value, read further by the body; missing fails
  optional_json_value,  // any JSON value; missing reads as null
};

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  RunsOn runs_on;
  std::span<const ArgSpec> args;
};

inline constexpr std::size_t kCommandCount = 57;
inline constexpr std::size_t kMinCommandName = 8;
inline constexpr std::size_t kMaxCommandName = 24;

// All commands, in table order.
std::span<const CommandSpec> command_table();

// Matches a name by length first, then byte for byte against the names of that
// length; nullptr for a name outside the table. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace vorn::desktop
