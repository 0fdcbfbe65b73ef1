// set_window_theme: the command reads its `chrome` argument; the window module does
// the rest (the theme check, the frame following the saved setting, the colours).

#include <optional>
#include <string>

#include "lib/commands_shell.hpp"
#include "lib/commands_text.hpp"
#include "settings/store.hpp"
#include "window/main_window.hpp"

namespace vorn::desktop {
namespace {

std::string chrome_argument_error(std::string_view reason) {
  std::string out = "invalid args `chrome` for command `set_window_theme`: ";
  out.append(reason);
  return out;
}

// One member of ChromeColors: absent or null is none; anything but text is an
// argument error. Whether the text is a colour is the window module's question.
Result<std::optional<std::string>, std::string> read_member(const json::JsonObject& chrome, std::string_view name) {
  const json::JsonValue* value = chrome.find(name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  const std::string* text = value->as_text();
  if (text == nullptr) {
    return fail(chrome_argument_error("invalid type: " + describe_json_value(*value) + ", expected a string"));
  }
  return std::optional<std::string>(*text);
}

Result<std::optional<window::ChromeColors>, std::string> read_chrome(const json::JsonValue& chrome) {
  if (chrome.is_null()) return std::optional<window::ChromeColors>();
  const json::JsonObject* object = chrome.as_object();
  if (object == nullptr) {
    return fail(chrome_argument_error("invalid type: " + describe_json_value(chrome) +
                                      ", expected struct ChromeColors"));
  }
  auto caption = read_member(*object, "caption");
  if (!caption) return fail(std::move(caption).error());
  auto border = read_member(*object, "border");
  if (!border) return fail(std::move(border).error());
  return std::optional<window::ChromeColors>(window::ChromeColors{std::move(*caption), std::move(*border)});
}

}  // namespace

CommandResult set_window_theme(const CommandArgs& args, const fw::AppHandle& app, fw::Window& window,
                               settings::SettingsStore& settings) {
  auto chrome = read_chrome(args.value("chrome"));
  if (!chrome) return fail_text(std::move(chrome).error());
  const auto saved = settings::theme_name(settings.snapshot().theme);
  if (auto set = window::set_window_theme(app, window, args.text("theme"), *chrome, saved); !set) {
    return fail_text(std::move(set).error());
  }
  return CommandValue(json::JsonValue(nullptr));
}

}  // namespace vorn::desktop
