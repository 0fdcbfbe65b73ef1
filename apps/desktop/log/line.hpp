#pragma once

// The text form of a record and the names of the log files.

#include <chrono>
#include <string>
#include <string_view>

#include "log/level.hpp"

namespace vorn::desktop::log {

using Clock = std::chrono::system_clock;

// One line: UTC time with milliseconds ("2025-01-31T14:05:09.123Z"), a space, the
// level padded with spaces to five characters, a space, the target, ": ", the
// message and a line feed. Control characters below U+0020 in the message are
// written as escapes ("\n", "\r", "\t", "\x1b"), so a record is always one line.
[[nodiscard]] std::string format_line(Clock::time_point time, Level level, std::string_view target,
                                      std::string_view message);

inline constexpr std::string_view kActiveFileName = "desktop.log";

// "desktop_" + UTC time as YYYY-MM-DD_HH-MM-SS + ".log".
[[nodiscard]] std::string rotated_file_name(Clock::time_point time);

// Whether a name is a rotated file's name (a ".bak" file is not).
[[nodiscard]] bool is_rotated_file_name(std::string_view name);

}  // namespace vorn::desktop::log
