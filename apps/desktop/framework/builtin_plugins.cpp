// The framework's own plug-ins: "event" (page listeners of host events) and "app".

#include <cmath>
#include <string>

#include "framework/core.hpp"
#include "framework/js_text.hpp"
#include "framework/json_args.hpp"

namespace vorn::fw::detail {

namespace {

// Turns a JSON number, which arrives as a double, into an id. A missing value, NaN, infinity, a
// negative, a fraction such as 2.5 or anything above the bound gives nullopt, so the cast below is
// defined and exact: 3.0 becomes 3.
std::optional<std::uint64_t> whole_number(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 0 || *value > 9007199254740991.0 ||
      std::floor(*value) != *value) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*value);
}

// Uses up the reply, so callers return straight after it. The text is quoted because the page
// parses a rejection as JSON.
void fail(Invocation& invocation, const std::string& reason) {
  std::move(invocation.reply).reject(json_quote("invalid args for command " + invocation.command + ": " + reason));
}

// Every path answers the reply once. The event name is checked before the command is looked at, so
// an unknown command with a bad name is rejected for its arguments.
void event_command(Core& core, std::string_view command, Invocation& invocation) {
  auto args = JsonArgs::parse(core.json_context, invocation.args_json);
  if (!args) return fail(invocation, "expected a JSON object");
  auto event = args->string("event");
  if (!event || !valid_event_name(*event)) return fail(invocation, "`event` must be a valid event name");
  WindowState* window = core.find_window(invocation.window_label);
  if (window == nullptr) {
    std::move(invocation.reply).reject(json_quote("the calling window is gone"));
    return;
  }
  if (command == "listen") {
    auto handler = whole_number(args->number("handler"));
    if (!handler) return fail(invocation, "`handler` must be a callback id");
    // The label stays empty unless the target's kind is "AnyLabel" and it carries a label.
    PageListener listener{*event, *handler, std::nullopt};
    if (auto target = args->object("target")) {
      if (target->string("kind") == std::optional<std::string>("AnyLabel")) listener.label = target->string("label");
    }
    // The page's bridge stores its handler under this id and names it again in "unlisten".
    const auto id = window->listeners.add(std::move(listener));
    std::move(invocation.reply).resolve(std::to_string(id));
    return;
  }
  if (command == "unlisten") {
    auto id = whole_number(args->number("eventId"));
    if (!id) return fail(invocation, "`eventId` must be an event id");
    // The outcome of the removal is not reported: the reply is null either way.
    window->listeners.remove(*event, *id);
    std::move(invocation.reply).resolve("null");
    return;
  }
  if (command == "emit" || command == "emit_to") {
    std::optional<std::string> label;
    if (command == "emit_to") {
      if (auto target = args->object("target"); target && target->string("kind") == std::optional<std::string>("AnyLabel")) {
        label = target->string("label");
      }
    }
    const std::string payload = args->json("payload");
    if (!label) {
      (void)core.handle().emit(*event, payload);
    } else {
      // The queue is a member of the core, so a task holding a strong reference would keep its own
      // owner alive. If the core is gone by then, the event is dropped.
      std::weak_ptr<Core> weak = core.shared_from_this();
      core.main_queue.post([weak, name = *event, payload, label] {
        if (auto c = weak.lock()) c->deliver_event(name, payload, label);
      });
    }
    std::move(invocation.reply).resolve("null");
    return;
  }
  std::move(invocation.reply).reject(json_quote("Command " + invocation.command + " not found"));
}

void app_command(Core& core, std::string_view command, Invocation& invocation) {
  const auto& config = core.config;
  if (command == "version") return (void)std::move(invocation.reply).resolve(json_quote(config.version));
  if (command == "name") return (void)std::move(invocation.reply).resolve(json_quote(config.name));
  if (command == "identifier") return (void)std::move(invocation.reply).resolve(json_quote(config.identifier));
  std::move(invocation.reply).reject(json_quote(invocation.command + " is not available"));
}

}  // namespace

// True means the plug-in name was known and the reply has been used, even for an unknown command.
// False leaves the invocation untouched for the caller to answer.
bool handle_builtin_plugin(Core& core, std::string_view plugin, std::string_view command, Invocation& invocation) {
  if (plugin == "event") {
    event_command(core, command, invocation);
    return true;
  }
  if (plugin == "app") {
    app_command(core, command, invocation);
    return true;
  }
  return false;
}

}  // namespace vorn::fw::detail
