#pragma once

// Levels and the level table: which records reach the log. Each record carries a
// target, the module path of its source ("vorn_desktop_lib::settings"); the most
// specific table entry for the target decides the lowest level written.

#include <span>
#include <string_view>

namespace vorn::desktop::log {

// From most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

// The program's own modules log below this target.
inline constexpr std::string_view kProgramTarget = "vorn_desktop_lib";
// Records the web front end sends through the logging plug-in.
inline constexpr std::string_view kWebviewTarget = "webview";
// The updater plug-in's own module.
inline constexpr std::string_view kUpdaterTarget = "vorn_fw::updater";

struct LevelEntry {
  std::string_view target;
  Level lowest;
};

// Every target that no entry matches, the libraries' included.
inline constexpr Level kDefaultLowestLevel = Level::Warn;
inline constexpr LevelEntry kLevelTable[] = {
    {kProgramTarget, Level::Info},
    {kWebviewTarget, Level::Info},
    {kUpdaterTarget, Level::Debug},
};

// An entry matches a target equal to it or beginning with it and "::"; the
// longest matching entry wins; without one the default applies.
[[nodiscard]] Level lowest_level(std::string_view target,
                                 std::span<const LevelEntry> table = kLevelTable,
                                 Level fallback = kDefaultLowestLevel);

#ifdef VORN_TEST_HOOKS
// Test builds: while on, Debug records of every target are written too.
void write_debug_for_tests(bool on);
[[nodiscard]] bool debug_written_for_tests();
#endif

[[nodiscard]] inline bool is_written(std::string_view target, Level level) {
#ifdef VORN_TEST_HOOKS
  if (level == Level::Debug && debug_written_for_tests()) return true;
#endif
  return static_cast<int>(level) <= static_cast<int>(lowest_level(target));
}

}  // namespace vorn::desktop::log
