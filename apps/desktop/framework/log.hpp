#pragma once

// The framework's log lines go through one sink that the program plugs its logger
// into; until one is given they go to standard error.

#include <functional>
#include <string_view>

namespace vorn::fw {

enum class LogLevel { error, warn, info, debug, trace };

// target is the module path of the source ("vorn_desktop_lib::window", "webview").
using LogSink = std::function<void(std::string_view target, LogLevel level, std::string_view message)>;

std::string_view level_name(LogLevel level);

}  // namespace vorn::fw
