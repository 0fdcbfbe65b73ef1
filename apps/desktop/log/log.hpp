#pragma once

// The process logger. Every module logs through these calls with its own target,
// the module path of its source:
//
//   inline constexpr std::string_view kTarget = "vorn_desktop_lib::settings";
//   log::warn(kTarget, "settings.json unreadable ({}); using defaults", reason);
//
// Records are filtered by the level table, then written whole by the installed
// sinks, one at a time. Records made before the logger is installed are dropped.

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "log/level.hpp"

namespace vorn::desktop::log {

void write(Level level, std::string_view target, std::string_view message);

// Writes the process's last record: records after it, from any thread, are dropped,
// and none written at the same time comes after it.
void write_last(Level level, std::string_view target, std::string_view message);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!is_written(target, level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace vorn::desktop::log
