// set_window_theme: the frame theme follows the saved setting; the front end may
// only confirm a dark or light page and colour the caption and the border.

#include <optional>
#include <string>
#include <vector>

#include "lib/commands_shell.hpp"
#include "lib/commands_text.hpp"
#include "log/log.hpp"
#include "settings/store.hpp"
#include "settings/text.hpp"

namespace vorn::desktop {
namespace {

constexpr std::string_view kWindowTarget = "vorn_desktop_lib::window";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string chrome_argument_error(std::string_view reason) {
  std::string out = "invalid args `chrome` for command `set_window_theme`: ";
  out.append(reason);
  return out;
}

struct ChromeChoice {
  std::optional<fw::ChromeColour> caption;
  std::optional<fw::ChromeColour> border;
  // Parser errors of refused colours, logged only when the colours are applied.
  std::vector<std::string> ignored;
};

// One member of ChromeColors: absent or null resets to the system colour, a colour
// sets it, text that is no colour keeps the current one (its error goes to `ignored`).
Result<std::optional<fw::ChromeColour>, std::string> read_member(const json::JsonObject& chrome,
                                                                 std::string_view name,
                                                                 std::vector<std::string>& ignored) {
  const json::JsonValue* value = chrome.find(name);
  if (value == nullptr || value->is_null()) return fw::ChromeColour{};
  const std::string* text = value->as_text();
  if (text == nullptr) {
    return fail(chrome_argument_error("invalid type: " + describe_json_value(*value) + ", expected a string"));
  }
  auto rgb = parse_colour(*text);
  if (!rgb) {
    ignored.push_back(std::move(rgb).error());
    return std::optional<fw::ChromeColour>();
  }
  return fw::ChromeColour{false, rgb->red, rgb->green, rgb->blue};
}

Result<ChromeChoice, std::string> read_chrome(const json::JsonValue& chrome) {
  if (chrome.is_null()) return ChromeChoice{fw::ChromeColour{}, fw::ChromeColour{}, {}};
  const json::JsonObject* object = chrome.as_object();
  if (object == nullptr) {
    return fail(chrome_argument_error("invalid type: " + describe_json_value(chrome) +
                                      ", expected struct ChromeColors"));
  }
  std::vector<std::string> ignored;
  auto caption = read_member(*object, "caption", ignored);
  if (!caption) return fail(std::move(caption).error());
  auto border = read_member(*object, "border", ignored);
  if (!border) return fail(std::move(border).error());
  return ChromeChoice{*caption, *border, std::move(ignored)};
}

fw::WindowTheme frame_theme(settings::Theme theme) {
  switch (theme) {
    case settings::Theme::Dark:
      return fw::WindowTheme::dark;
    case settings::Theme::Light:
      return fw::WindowTheme::light;
    case settings::Theme::System:
      break;
  }
  return fw::WindowTheme::system;
}

}  // namespace

Result<Rgb, std::string> parse_colour(std::string_view text) {
  std::string_view digits = text::trim_white_space(text);
  while (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() == 6) {
    int v[6];
    bool ok = true;
    for (std::size_t i = 0; i < 6; ++i) ok = ok && (v[i] = hex_digit(digits[i])) >= 0;
    if (ok) {
      return Rgb{static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                 static_cast<std::uint8_t>(v[4] * 16 + v[5])};
    }
  }
  return fail("expected #rrggbb, got " + std::string(text));
}

CommandResult set_window_theme(const CommandArgs& args, fw::Window* window, settings::SettingsStore& settings) {
  auto chrome = read_chrome(args.value("chrome"));
  if (!chrome) return fail_text(std::move(chrome).error());

  const std::string theme = ascii_lower(text::trim_white_space(args.text("theme")));
  if (theme != "dark" && theme != "light") {
    return fail_text("unknown theme " + theme + " (expected \"dark\" or \"light\")");
  }
  // The page's wish only passes the check: the frame follows the saved setting.
  if (auto applied = window->set_theme(frame_theme(settings.snapshot().theme)); !applied) {
    return fail_text(std::move(applied).error());
  }
  for (const std::string& error : chrome->ignored) {
    log::warn(kWindowTarget, "window chrome colour ignored: {}", error);
  }
  if (auto coloured = window->set_chrome(chrome->caption, chrome->border); !coloured) {
    log::debug("vorn_desktop_lib::window::imp", "window chrome not set: {}", coloured.error());
  }
  return CommandValue(json::JsonValue(nullptr));
}

}  // namespace vorn::desktop
