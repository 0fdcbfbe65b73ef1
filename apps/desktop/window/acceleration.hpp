#pragma once

// The webview's hardware-acceleration policy, chosen from the machine. Without a
// GPU (virtual machines, remote desktops) accelerated compositing draws through a
// software GL renderer: it delays the first paint by the time its shaders take to
// compile and makes the web process larger, for nothing. There the webview draws
// without it; everywhere else the library decides. A compositing choice the user
// made in WebKit's own environment variable is left to the library to honour.

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace vorn::desktop::window {

inline constexpr std::string_view kCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

struct AccelerationFacts {
  std::optional<std::string> user_setting;  // the variable's value, when set
  bool render_node = false;
  std::optional<std::string> renderer;      // the GL renderer, when asked and known
};

struct AccelerationChoice {
  fw::Acceleration policy = fw::Acceleration::library_default;
  std::string message;  // the line that start-up logs
};

[[nodiscard]] bool is_software_renderer(std::string_view renderer);

[[nodiscard]] AccelerationChoice choose_acceleration(const AccelerationFacts& facts);

// Gathers the facts the choice needs, no more: the renderer is only asked for
// when there is a render node and the user has not chosen.
[[nodiscard]] AccelerationFacts read_acceleration_facts();

}  // namespace vorn::desktop::window
